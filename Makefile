# Top-level entry points. Everything builds into build/, programs into build/bin.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
BOARD_DIR ?= build-board
JOBS      ?= $(shell nproc)
# The build tools' own makes say nothing of the directories they enter.
MAKEFLAGS += --no-print-directory
CMAKE_ARGS ?=

.PHONY: all build test demo bench deps asan-test device-test clean

all: build

deps:
	@sh scripts/deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan-test: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

bench: build
	@sh scripts/bench.sh $(BUILD_DIR)

# The suite on an emulated 32-bit ARM board, with glibc and with musl, and the
# device programs built statically with musl (scripts/board/).
device-test:
	@BOARD_DIR=$(BOARD_DIR) JOBS=$(JOBS) sh scripts/board/device-test.sh

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BOARD_DIR)
