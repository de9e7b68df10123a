BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# ON builds the benchmark programs with the project (CI, which runs none of them, sets OFF).
BENCH ?= ON
ARGS ?=
WIN_BUILD_DIR ?= build-windows
SANITIZE_BUILD_DIR ?= build-sanitize

.PHONY: deps configure build test test-sanitize run bench clean windows test-windows

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVO_BENCH=$(BENCH)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the project in a folder of its own, and the whole suite
# with leak checking on and no suppression. Every report ends its test.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
# gcc's uninitialised-use analysis misfires on sanitised code; the ordinary build keeps the warning.
SANITIZE_CXX_FLAGS = $(SANITIZE_FLAGS) -Wno-maybe-uninitialized
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BENCH=OFF \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_CXX_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	cd $(SANITIZE_BUILD_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 900 -j $(JOBS)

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

# The Linux window and tests are built too: the Windows window's smoke screenshot and foreign-name runs must
# match theirs, and the Linux test binary names every case, against which the list of cases that do not run
# on Windows is checked.
test-windows: windows configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvo-gui tarvo_tests
	LINUX_BUILD_DIR=$(BUILD_DIR) bash scripts/test-windows.sh $(WIN_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(WIN_BUILD_DIR) $(SANITIZE_BUILD_DIR)
