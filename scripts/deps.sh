#!/bin/sh
# Makes sure the Debian packages the build, the tests and the demo need are
# installed. As root it installs what is missing; otherwise it prints the one
# command that would, and fails.
set -e
PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libjson-c-dev libfuse3-dev fuse3 procps gawk util-linux dosfstools mtools"
# The OpenWrt init scripts' test: BusyBox's ash, the shell OpenWrt runs them
# with, and strace, which watches every program they start.
PACKAGES="$PACKAGES busybox strace"
# The bus tests' callers as other users, for a normal user: newuidmap and
# newgidmap map its subordinate ids into a user namespace.
PACKAGES="$PACKAGES uidmap"
# The media stand-in's real encoders: GStreamer's development packages, the
# test sources, encoders and parsers, ALSA capture, gst-launch-1.0 and
# gst-discoverer-1.0 (tests, bench and demo).
PACKAGES="$PACKAGES libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base \
gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav \
gstreamer1.0-alsa gstreamer1.0-tools gstreamer1.0-plugins-base-apps"

. "$(dirname "$0")/lib/install.sh"
# shellcheck disable=SC2086
install_missing $PACKAGES
