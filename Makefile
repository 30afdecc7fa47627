# Thin front for the two set-up commands of the README.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: demo test configure clean

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# Builds qxpacker and packs the bundled example into out/.
demo: configure
	cmake --build $(BUILD) --target qxpacker -j $(JOBS)
	$(BUILD)/src/qxpacker examples/keyboxes.xml

# Builds everything and runs every test.
test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) out
