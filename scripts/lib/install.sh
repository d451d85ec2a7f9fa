# Sourced by scripts/deps.sh and the CI legs. install_missing PACKAGE...
# installs those of the Debian packages that are missing: as root, with apt;
# otherwise it prints the one command that would, and fails.
install_missing() {
  need=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
  done
  [ -n "$need" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages; install them with:"
    echo "  sudo apt-get install -y$need"
    return 1
  fi
  echo "installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $need
}
