# Sourced by the CI legs: ci_install PACKAGE... installs, as root on a fresh
# Debian 12 machine, those of the packages that are missing.
ci_install() {
  need=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
  done
  [ -n "$need" ] || return 0
  echo "installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $need
}
