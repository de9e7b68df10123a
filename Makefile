BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# ON builds the benchmark programs with the project (CI, which runs none of them, sets OFF).
BENCH ?= ON
ARGS ?=
WIN_BUILD_DIR ?= build-windows

.PHONY: deps configure build test run bench clean windows test-windows

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVO_BENCH=$(BENCH)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarvo-gui $(ARGS)

bench: BENCH = ON
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo_bench

# Windows x86-64 cross-build with MinGW-w64: tarvo-gui.exe and the tests, with the window's libraries built
# from Debian's source packages (fetched into $(WIN_BUILD_DIR)/deps-src once). `make test-windows` runs the
# tests and the window under Wine.
windows:
	bash scripts/install-deps.sh windows $(WIN_BUILD_DIR)/deps-src
	cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)

# The Linux window is built too: its smoke screenshot is the one the Windows window must match.
test-windows: windows configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo-gui
	LINUX_BUILD_DIR=$(BUILD_DIR) bash scripts/test-windows.sh $(WIN_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR)
