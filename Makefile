# Thin front for the two set-up commands of the README. Both first install
# the packages the machine lacks (scripts/install-deps; INSTALL_DEPS=: leaves
# that out on a machine set up by hand): make demo only what building and
# running the tools needs, make test the test toolchain as well.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
INSTALL_DEPS ?= scripts/install-deps
DEPS_MODE =
TESTS_FLAG = -DQX_BUILD_TESTS=ON

.PHONY: deps demo test configure clean

deps:
	$(INSTALL_DEPS) $(DEPS_MODE)

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(TESTS_FLAG) $(WERROR_FLAG)

# Builds the three tools (without the tests, so without their toolchain)
# and packs the bundled example into out/.
demo: DEPS_MODE = --build
demo: TESTS_FLAG = -DQX_BUILD_TESTS=OFF
demo: configure
	cmake --build $(BUILD) --target qxpacker qxinspect keyboxgen -j $(JOBS)
	$(BUILD)/src/qxpacker examples/keyboxes.xml

# Builds everything and runs every test; a warning is an error here.
test: WERROR_FLAG = -DQX_WERROR=ON
test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Writes the Debian packages qxpacker_<version>-<revision>_<arch>.deb (the
# tools) and libqx-support-dev_<version>-<revision>_<arch>.deb (the support
# library) here, from a Release build of their own under the prefix /usr,
# compiled with Debian's hardening flags (stack protector, checked libc calls,
# relocations read-only and bound at start) but without -g, as the packages
# are stripped. DEB_MAINTAINER="Name <address>" names the packager in the
# Maintainer field and the changelog. tests/deb_test.sh checks the same
# packaging on the test build.
DEB_BUILD ?= build-deb
DEB_FLAGS = $(filter-out -g,$(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1)))
DEB_PACKAGES = qxpacker_*.deb libqx-support-dev_*.deb
.PHONY: deb
deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQX_BUILD_TESTS=OFF -DQX_SANITIZE=OFF \
	  -DCMAKE_CXX_FLAGS="$(call DEB_FLAGS,CPPFLAGS) $(call DEB_FLAGS,CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call DEB_FLAGS,LDFLAGS)" \
	  $(if $(DEB_MAINTAINER),-DQX_DEB_MAINTAINER="$(DEB_MAINTAINER)")
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && rm -f $(DEB_PACKAGES)
	cd $(DEB_BUILD) && cpack -G DEB
	mv $(addprefix $(DEB_BUILD)/,$(DEB_PACKAGES)) .

# The build folders only: the key files in out/ (the README's examples put
# them there) and the Debian packages made here stay.
clean:
	rm -rf $(BUILD) $(DEB_BUILD) build-sanitize build-tsan build-fuzz
