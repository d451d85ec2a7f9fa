#!/bin/sh
# Makes sure the Debian packages the build, the tests and the demo need are
# installed. As root it installs what is missing; otherwise it prints the one
# command that would, and fails.
set -e
PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libjson-c-dev libfuse3-dev fuse3 procps gawk util-linux dosfstools mtools"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing Debian packages; install them with:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
