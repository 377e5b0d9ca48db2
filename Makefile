# make run    install dependencies, build, start mirvakd on ./var with loopback listeners
# make test   install dependencies, build, run every unit and integration test
# make bench  install dependencies, build, run the benchmarks
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3

# ccache hits across clones of the repository (CI builds in a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps configure build run test unit integration bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/app/mirvakd/mirvakd ]; then \
	  mkdir -p var && exec $(BUILD_DIR)/app/mirvakd/mirvakd; \
	else \
	  echo "make run: the build succeeded, but mirvakd is not built yet (its start-up is still to come); nothing to start."; \
	fi

unit: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

integration: build
	@if ls test/integration/test_*.py >/dev/null 2>&1; then \
	  MIRVAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q test/integration; \
	fi

test: build
	@$(MAKE) --no-print-directory unit
	@$(MAKE) --no-print-directory integration

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
