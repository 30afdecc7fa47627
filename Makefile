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

clean:
	rm -rf $(BUILD) out
