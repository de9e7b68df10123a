BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ARGS ?=
WIN_BUILD_DIR ?= build-windows

.PHONY: deps configure build test run bench clean windows test-windows

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarvo-gui $(ARGS)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo_bench

# Windows x86-64 cross-build with MinGW-w64: the engine and its tests (the window needs libraries Debian
# does not ship for MinGW). `make test-windows` runs those tests under Wine.
windows:
	bash scripts/install-deps.sh windows
	cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)

test-windows: windows
	bash scripts/test-windows.sh $(WIN_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR)
