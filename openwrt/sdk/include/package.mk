# Host stand-in for the SDK's include/package.mk: a package's sources
# (fetched from git and packed the SDK's way, or USE_SOURCE_DIR), the build
# steps Build/Prepare, Build/Configure, Build/Compile and Build/Install, the
# SDK's hardening flags, and one installed tree per BuildPackage in
# $(BIN_DIR)/NAME with CONTROL/control, conffiles, postinst and postrm.
# Targets: download, prepare, configure, build, compile (all of them).

ifeq ($(strip $(PKG_NAME)),)
  $(error PKG_NAME is not set)
endif
$(foreach v,PKG_VERSION PKG_RELEASE PKG_LICENSE PKG_MAINTAINER, \
  $(if $(strip $($(v))),,$(error $(PKG_NAME): $(v) is not set)))

PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install
PKG_SOURCE_SUBDIR ?= $(PKG_NAME)-$(PKG_VERSION)
PKG_SOURCE ?= $(PKG_SOURCE_SUBDIR).tar.xz

# The SDK's default hardening; a package turns one off with PKG_...:=0.
PKG_FORTIFY_SOURCE ?= 1
PKG_SSP ?= 1
PKG_RELRO ?= 1
PKG_CHECK_FORMAT_SECURITY ?= 1
ifneq ($(PKG_FORTIFY_SOURCE),0)
  TARGET_CPPFLAGS += -D_FORTIFY_SOURCE=$(PKG_FORTIFY_SOURCE)
endif
ifneq ($(PKG_SSP),0)
  TARGET_CFLAGS += -fstack-protector
endif
ifneq ($(PKG_RELRO),0)
  TARGET_LDFLAGS += -Wl,-z,now -Wl,-z,relro
endif
ifneq ($(PKG_CHECK_FORMAT_SECURITY),0)
  TARGET_CFLAGS += -Wformat -Werror=format-security
endif

define Build/Prepare/Default
	xz -dc $(DL_DIR)/$(PKG_SOURCE) | tar -C $(PKG_BUILD_DIR) --strip-components=1 -xf -
endef
define Build/Prepare
	$(call Build/Prepare/Default)
endef
define Build/Configure
endef
define Build/Compile
endef
define Build/Install
endef

.PHONY: download prepare configure build compile

# A git source is cloned, checked out at PKG_SOURCE_VERSION and packed into
# a tarball that is the same for the same commit (sorted, owner 0, the
# commit's time), whose SHA-256 must be PKG_MIRROR_HASH ("skip" skips the
# check). USE_SOURCE_DIR replaces the download.
download:
ifeq ($(strip $(USE_SOURCE_DIR)),)
ifeq ($(PKG_SOURCE_PROTO),git)
	rm -rf $(TMP_DIR)/dl && mkdir -p $(TMP_DIR)/dl $(DL_DIR)
	umask 022 && git clone --quiet --no-checkout $(PKG_SOURCE_URL) $(TMP_DIR)/dl/$(PKG_SOURCE_SUBDIR) && \
	  git -C $(TMP_DIR)/dl/$(PKG_SOURCE_SUBDIR) checkout --quiet $(PKG_SOURCE_VERSION) && \
	  git -C $(TMP_DIR)/dl/$(PKG_SOURCE_SUBDIR) submodule --quiet update --init --recursive
	cd $(TMP_DIR)/dl && ts=$$(git -C $(PKG_SOURCE_SUBDIR) log -1 --format=@%ct) && \
	  rm -rf $(PKG_SOURCE_SUBDIR)/.git && \
	  tar --numeric-owner --owner=0 --group=0 --mode=a-s --sort=name --mtime="$$ts" -c $(PKG_SOURCE_SUBDIR) | \
	  xz -zc -7e > $(DL_DIR)/$(PKG_SOURCE)
	rm -rf $(TMP_DIR)/dl
	@h=$$(sha256sum $(DL_DIR)/$(PKG_SOURCE) | cut -d' ' -f1); \
	  if [ "$(PKG_MIRROR_HASH)" != skip ] && [ "$$h" != "$(PKG_MIRROR_HASH)" ]; then \
	    echo "$(PKG_SOURCE): SHA-256 $$h, PKG_MIRROR_HASH says $(PKG_MIRROR_HASH)"; exit 1; \
	  fi
else
	$(error $(PKG_NAME): only git sources are played here; PKG_SOURCE_PROTO is "$(PKG_SOURCE_PROTO)")
endif
endif

prepare: download
	rm -rf $(PKG_BUILD_DIR) && mkdir -p $(PKG_BUILD_DIR)
	$(call Build/Prepare)

configure: prepare
	$(call Build/Configure)

build: configure
	$(call Build/Compile)
	$(if $(PKG_INSTALL),rm -rf $(PKG_INSTALL_DIR) && mkdir -p $(PKG_INSTALL_DIR))
	$(if $(PKG_INSTALL),$(call Build/Install))

compile: build

# Fields of one package; reset before each, as a define sets only some.
SDK_FIELDS:=TITLE SECTION CATEGORY SUBMENU URL DEPENDS

# BuildPackage NAME: the package's metadata (define Package/NAME), its files
# (define Package/NAME/install, called with the tree), conffiles and scripts.
define BuildPackage
$(foreach f,$(SDK_FIELDS),$(eval $(f):=))
$(eval $(Package/$(1)))
$(foreach f,TITLE SECTION CATEGORY URL,$(if $(strip $($(f))),,$(error package $(1): $(f) is not set)))
$(eval $(call SDK/Package,$(1),$(subst -,_,$(1))))
endef

define SDK/Package
SDK_PACKAGES += $(1)
SDK_$(2)_DEPENDS := $(strip $(foreach d,$(DEPENDS),$(if $(filter +%,$(d)),$(patsubst +%,%,$(d)))))
define SDK_$(2)_POSTINST
$$(Package/$(1)/postinst)
endef
define SDK_$(2)_POSTRM
$$(Package/$(1)/postrm)
endef
export SDK_$(2)_POSTINST SDK_$(2)_POSTRM

compile: package-$(1)
.PHONY: package-$(1)
package-$(1): build
	rm -rf $(BIN_DIR)/$(1) && mkdir -p $(BIN_DIR)/$(1)/CONTROL
	$$(call Package/$(1)/install,$(BIN_DIR)/$(1))
	printf 'Package: %s\nVersion: %s\nDepends: %s\nSection: %s\nMaintainer: %s\nLicense: %s\nLicenseFiles: %s\nURL: %s\nDescription: %s\n' \
	  '$(1)' '$(PKG_VERSION)-$(PKG_RELEASE)' '$$(subst $$(space),$$(comma) ,$$(SDK_$(2)_DEPENDS))' $(call sdk_quote,$(SECTION)) \
	  $(call sdk_quote,$(PKG_MAINTAINER)) $(call sdk_quote,$(PKG_LICENSE)) $(call sdk_quote,$(PKG_LICENSE_FILES)) \
	  $(call sdk_quote,$(URL)) $(call sdk_quote,$(TITLE)) > $(BIN_DIR)/$(1)/CONTROL/control
	$(if $(strip $(Package/$(1)/conffiles)),printf '%s\n' $(strip $(Package/$(1)/conffiles)) > $(BIN_DIR)/$(1)/CONTROL/conffiles)
	[ -z "$$$$SDK_$(2)_POSTINST" ] || printf '%s\n' "$$$$SDK_$(2)_POSTINST" > $(BIN_DIR)/$(1)/CONTROL/postinst
	[ -z "$$$$SDK_$(2)_POSTRM" ] || printf '%s\n' "$$$$SDK_$(2)_POSTRM" > $(BIN_DIR)/$(1)/CONTROL/postrm
endef

# sdk_quote TEXT: TEXT as one word for the shell.
sdk_quote='$(subst ','\'',$(1))'
empty:=
space:=$(empty) $(empty)
comma:=,
