# make run    install what building and running need, build the programs, start mirvakd on ./var with loopback listeners
# make test   install what the tests need too, build, run every unit and integration test
# make package  build, then the Debian packages of the programs in $(BUILD_DIR)/packages (no second compile)
# make bench  install dependencies, build, run the benchmarks
# make fuzz   install dependencies, build the fuzz targets, run each for FUZZ_SECONDS
# make asan   install dependencies, build with ASan+UBSan in build-asan, run the unit and black-box tests on it
# make asan-smoke  the sanitizer phase of CI: a few libraries sanitized, their unit suites and black-box files
# make bench-smoke every benchmark once at a tiny size (CI: a benchmark that no longer runs is seen)
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
# Black-box test workers (pytest-xdist) and unit suites run at a time
# (ctest -j): one per usable core by default (.ci/run runs twice as many:
# the suites wait on peers and timers most of their time). The sanitized
# programs of asan-smoke keep their cores busy: one worker per core there
# (ASAN_SMOKE_WORKERS).
TEST_WORKERS ?= $(JOBS)
UNIT_JOBS ?= $(JOBS)
# Fuzz targets (fuzz/): their own clang build, run by scripts/run-fuzz.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-16
# Fuzz (-O1, for long runs) or FuzzCI (-O0, for the smoke of .ci/run: it
# compiles in less than half the time and the smoke runs each target for
# seconds); both keep every sanitizer (fuzz/CMakeLists.txt).
FUZZ_BUILD_TYPE ?= Fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_RUNS ?= 5000
# scripts/run-fuzz runs FUZZ_JOBS targets at a time (default: the usable cores).
export FUZZ_JOBS ?= $(JOBS)
# The sanitizer build: its own directory (the flags differ, so ccache keeps
# its objects apart from the release build's). ASAN_LIBS (component names,
# e.g. "http jmap", and program names such as mirvakd) sanitizes only those
# libraries and their tests, or that program's own objects, a quick build
# beside a warm cache; ASAN_UNITS narrows the unit suites (a ctest -R
# pattern), ASAN_TESTS the black-box files.
ASAN_BUILD_DIR ?= build-asan
ASAN_LIBS ?=
ASAN_UNITS ?= .
ASAN_TESTS ?= test/integration
# The sanitizer phase of CI (make asan-smoke): the libraries of the
# surfaces most at risk sanitized (DAV, DNS, links, at-rest encryption,
# ACME, and mirvak-dnsd's own objects; the parsers below them, core, http
# and mime, and JMAP's readers run sanitized in the fuzz smoke), their unit
# suites, and the black-box files of those surfaces and of JMAP against
# programs linked with the sanitizer runtimes; only the targets these need
# are built, and only the sanitized objects are compiled: every other
# library and program object is the release build's (BUILD_DIR, built
# first), linked as it is. jmap and mirvakd (about 85 more objects to compile when the
# cache is cold) can be added to ASAN_SMOKE_LIBS. `make asan` stays the
# whole run.
ASAN_SMOKE_BUILD_DIR ?= build-asan-smoke
ASAN_SMOKE_LIBS ?= dns dav davd links p11 acme mirvak-dnsd
ASAN_SMOKE_UNITS ?= ^(dns|dav|davd|links|p11|acme)$$
ASAN_SMOKE_WORKERS ?= $(JOBS)
# The sanitized objects of asan-smoke compile at -O0: half the compile time
# of -O1 (make asan's level), and its tests, which wait on peers and timers
# most of the time, take about as long.
ASAN_SMOKE_OPT ?= -O0
ASAN_SMOKE_TESTS ?= test_dav.py test_dnsd.py test_links.py test_atrest.py test_acme.py test_jmap.py
# The black-box files that run a second time on FoundationDB (where a test
# cluster is configured): those whose daemons read and write the store the
# most ways (every mail protocol, JMAP, search, DAV, the admin routes, cells
# and zones, start-up and shutdown). The rest reach the store through the
# same layer and run on the embedded engine only, to keep CI in its budget.
FDB_INTEGRATION_TESTS ?= test_imap.py test_imap_fetch.py test_imap_mailboxes.py test_imap_search.py \
  test_pop3.py test_smtp.py test_delivery.py test_jmap.py test_jmap_email.py test_jmap_mailbox.py \
  test_admin_api.py test_admin_accounts.py test_managesieve.py test_fts.py test_dav.py \
  test_shutdown.py test_mirvakd.py test_cell_ops.py test_zones.py
# A sanitizer report ends the program with a failure status; the black-box
# fixture also fails the test whose daemon printed one. A small quarantine
# of freed memory keeps the peak-memory bounds of the black-box tests
# meaningful (a freed block is still poisoned until 4 MB more are freed).
# The tests that move a daemon's clock preload libfaketime, which then comes
# before the sanitizer runtime in the library list: that order is allowed
# (libfaketime replaces only the clock functions, none the runtime hooks).
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=256:verify_asan_link_order=0 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

empty :=
space := $(empty) $(empty)

# ccache hits across clones of the repository (CI builds in a fresh clone).
# ccache keeps its check of headers changed while a compile runs (no
# include_file_mtime/ctime sloppiness): the cache is shared by worktrees
# whose headers change under each other's compiles (an edit, a merge), and
# without it an object compiled from one version of a header is stored
# under the other's hash, then linked elsewhere as if it were current.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros

.PHONY: all deps test-deps configure build programs package run test unit integration bench bench-smoke fuzz-build fuzz fuzz-smoke asan-build asan asan-smoke clean

# The programs (what `make run` needs) and their man pages (so that `cmake --install` can follow);
# `build` makes these and every test and benchmark.
PROGRAMS := mirvakd mirvak-dnsd mirvak-seed mirvak-loadgen quorvel mirvak-cell-ops mirvak-sieve-scan

all: build

# What building and running the programs need (scripts/install-deps; no server
# package among them).
deps:
	@scripts/install-deps

# What the tests, benchmarks and fuzz targets need besides: Debian packages,
# the servers among them installed with their system services neither started
# nor enabled (scripts/apt-install-quietly), and the npm packages of the
# interop clients.
test-deps:
	@scripts/install-deps --test-packages

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

configure: deps
	@$(CONFIGURE)

# Configured again after test-deps, so that a tree first configured for the
# programs alone finds the test libraries.
build: test-deps
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PROGRAMS) mirvak_manpages

# The Debian packages (cmake/packaging.cmake), from the objects of `build`.
package: build
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && ls -1 $(abspath $(BUILD_DIR))/packages/*.deb

run: programs
	@if [ -x $(BUILD_DIR)/app/mirvakd/mirvakd ]; then \
	  mkdir -p var && echo "make run: mirvakd on $${MIRVAK_DATA_DIR:-./var/data}; the listening lines below say where; Ctrl-C stops it" && \
	  echo "make run: MIRVAK_*_ADDR choose the addresses; README.md (Quick start) says how to add a domain and an account" && \
	  MIRVAK_DATA_DIR=$${MIRVAK_DATA_DIR:-./var/data} exec $(BUILD_DIR)/app/mirvakd/mirvakd; \
	else \
	  echo "make run: $(BUILD_DIR)/app/mirvakd/mirvakd was not built"; exit 1; \
	fi

unit: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(UNIT_JOBS)

integration: build
	@if ls test/integration/test_*.py >/dev/null 2>&1; then \
	  MIRVAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider -n $(TEST_WORKERS) test/integration; \
	fi
	@if [ -n "$$MIRVAK_TEST_FDB_CLUSTER_FILE" ]; then \
	  echo "integration tests again, on the FoundationDB cluster $$MIRVAK_TEST_FDB_CLUSTER_FILE: $(FDB_INTEGRATION_TESTS) (one worker: the tests share the cluster)"; \
	  MIRVAK_INTEGRATION_FDB_CLUSTER_FILE=$$MIRVAK_TEST_FDB_CLUSTER_FILE MIRVAK_BUILD_DIR=$(abspath $(BUILD_DIR)) \
	    $(PYTHON) -m pytest -q -p no:cacheprovider $(addprefix test/integration/,$(FDB_INTEGRATION_TESTS)); \
	else \
	  echo "integration tests on FoundationDB: skipped (FoundationDB cluster not configured)"; \
	fi

test: build
	@$(MAKE) --no-print-directory fuzz-smoke
	@$(MAKE) --no-print-directory unit
	@$(MAKE) --no-print-directory integration

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

bench-smoke: build
	@scripts/run-benchmarks smoke $(BUILD_DIR)

fuzz-build: test-deps
	@cmake -S fuzz -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=$(FUZZ_BUILD_TYPE) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each target for FUZZ_SECONDS, growing a working corpus in $(FUZZ_BUILD_DIR)/corpus.
fuzz: fuzz-build
	@scripts/run-fuzz long $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# Each target over its seed corpus plus a few thousand fixed-seed mutations (part of `make test`).
fuzz-smoke: fuzz-build
	@scripts/run-fuzz smoke $(FUZZ_BUILD_DIR) $(FUZZ_SMOKE_RUNS)

asan-build: test-deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  $(if $(strip $(ASAN_LIBS)),-DMIRVAK_SANITIZE=OFF "-DMIRVAK_SANITIZE_LIBS=$(subst $(space),;,$(strip $(ASAN_LIBS)))",-DMIRVAK_SANITIZE=ON -DMIRVAK_SANITIZE_LIBS=) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# The unit suites, then the black-box tests, against the sanitized programs.
asan: asan-build
	@$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS) -R '$(ASAN_UNITS)'
	@$(ASAN_ENV) MIRVAK_BUILD_DIR=$(abspath $(ASAN_BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider -n $(TEST_WORKERS) $(ASAN_TESTS)

asan-smoke: build
	@cmake -S . -B $(ASAN_SMOKE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMIRVAK_SANITIZE=OFF \
	  "-DMIRVAK_SANITIZE_LIBS=$(subst $(space),;,$(strip $(ASAN_SMOKE_LIBS)))" -DMIRVAK_SANITIZE_OPT=$(ASAN_SMOKE_OPT) \
	  -DMIRVAK_PREBUILT_DIR=$(abspath $(BUILD_DIR)) >/dev/null
	@cmake --build $(ASAN_SMOKE_BUILD_DIR) -j $(JOBS) --target $(PROGRAMS) mirvak-test-tools \
	  $(foreach l,$(filter-out mirvakd mirvak-dnsd quorvel mirvak-cell-ops mirvak-seed mirvak-loadgen,$(ASAN_SMOKE_LIBS)),mirvak_$(l)_tests)
	@$(ASAN_ENV) ctest --test-dir $(ASAN_SMOKE_BUILD_DIR) --output-on-failure -j $(JOBS) -R '$(ASAN_SMOKE_UNITS)'
	@$(ASAN_ENV) MIRVAK_BUILD_DIR=$(abspath $(ASAN_SMOKE_BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider \
	  -n $(ASAN_SMOKE_WORKERS) $(addprefix test/integration/,$(ASAN_SMOKE_TESTS))

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR) $(ASAN_BUILD_DIR) $(ASAN_SMOKE_BUILD_DIR)
