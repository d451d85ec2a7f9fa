# Host stand-in for the OpenWrt SDK's rules.mk, enough to run a package's
# Makefile the SDK's way (see ../README.md): the SDK's folders under
# $(SDK_WORK), Debian's 32-bit ARM cross compiler as the target toolchain,
# the target's optimisation and the SDK's install commands. The target's
# libraries are in $(STAGING_DIR)/usr, as the SDK stages them.

SDK_WORK ?= $(error set SDK_WORK to the folder for the SDK's build, staging and download trees)
SDK_JOBS ?= 2

INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(SDK_WORK)/build_dir
STAGING_DIR:=$(SDK_WORK)/staging_dir
DL_DIR:=$(SDK_WORK)/dl
TMP_DIR:=$(SDK_WORK)/tmp
BIN_DIR:=$(SDK_WORK)/bin

ARCH:=arm
REAL_GNU_TARGET_NAME:=arm-linux-gnueabihf
TOOLCHAIN_DIR:=/usr/$(REAL_GNU_TARGET_NAME)
TARGET_CROSS:=$(REAL_GNU_TARGET_NAME)-
TARGET_CC:=$(TARGET_CROSS)gcc
TARGET_CXX:=$(TARGET_CROSS)g++
TARGET_AR:=$(TARGET_CROSS)gcc-ar
TARGET_NM:=$(TARGET_CROSS)gcc-nm
TARGET_RANLIB:=$(TARGET_CROSS)gcc-ranlib

TARGET_OPTIMIZATION:=-Os -pipe
TARGET_CFLAGS:=$(TARGET_OPTIMIZATION)
TARGET_CXXFLAGS=$(TARGET_CFLAGS)
TARGET_CPPFLAGS:=-I$(STAGING_DIR)/usr/include
# OpenWrt's toolchains link every library named, as --no-as-needed does;
# Debian's drops the unused ones unless told.
TARGET_LDFLAGS:=-L$(STAGING_DIR)/usr/lib -Wl,--no-as-needed

INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
