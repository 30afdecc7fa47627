# Thin front for the two set-up commands of the README. Both first install
# the packages the machine lacks (scripts/install-deps; INSTALL_DEPS=: leaves
# that out on a machine set up by hand).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
INSTALL_DEPS ?= scripts/install-deps

.PHONY: deps demo test configure clean

deps:
	$(INSTALL_DEPS)

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(WERROR_FLAG)

# Builds qxpacker and packs the bundled example into out/.
demo: configure
	cmake --build $(BUILD) --target qxpacker -j $(JOBS)
	$(BUILD)/src/qxpacker examples/keyboxes.xml

# Builds everything and runs every test; a warning is an error here.
test: WERROR_FLAG = -DQX_WERROR=ON
test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Writes the Debian package qxpacker_<version>_<arch>.deb here, from a Release
# build of its own under the prefix /usr, compiled with Debian's hardening
# flags (stack protector, checked libc calls, relocations read-only and bound
# at start) but without -g, as the package is stripped. tests/deb_test.sh
# checks the same packaging on the test build.
DEB_BUILD ?= build-deb
DEB_FLAGS = $(filter-out -g,$(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1)))
.PHONY: deb
deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQX_BUILD_TESTS=OFF -DQX_SANITIZE=OFF \
	  -DCMAKE_CXX_FLAGS="$(call DEB_FLAGS,CPPFLAGS) $(call DEB_FLAGS,CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call DEB_FLAGS,LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	rm -f $(DEB_BUILD)/qxpacker_*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	mv $(DEB_BUILD)/qxpacker_*.deb .

clean:
	rm -rf $(BUILD) $(DEB_BUILD) out
