# The two commands a user needs: `make run` (the dashboard) and `make test` (every test).
SHELL := /bin/bash
.DEFAULT_GOAL := help

JOBS ?= $(shell nproc)
BUILD_DIR ?= build/release
ASAN_DIR ?= build/asan
# The tree that `make test` builds once, with clang under the sanitizers: the C++ tests and the
# fuzz targets side by side (the fuzz targets need clang's libFuzzer).
CHECK_DIR ?= build/check
VENV := .venv
PYTHON := $(VENV)/bin/python
CMAKE_FLAGS := -G Ninja -DBRASK_BUILD_TESTS=ON -DBRASK_BUILD_PYTHON=OFF
PORT ?= 3000
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
# The fuzz targets' share of `make test`: each starts from its seeds alone, regression cases
# included, so a fault that was fixed once cannot come back unnoticed.
FUZZ_TEST_SECONDS ?= 20
# Test cases per operation in the long schemathesis run of `make fuzz` (`make test` runs 5).
SCHEMATHESIS_EXAMPLES ?= 100
# Lets ccache reuse objects between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
PY_DIRS = $(wildcard python tests bench fuzz examples)

.PHONY: help setup build test test-cpp test-asan test-python test-fuzz fuzz fuzz-build lint format run \
	bench bench-http load screenshots clean

help:
	@echo "make run    set up, build, install and start the dashboard on 127.0.0.1:$(PORT)"
	@echo "make test   set up, build and run every test (C++ under ASan+UBSan, Python, browser, fuzz"
	@echo "            targets on their seeds); make test-cpp runs the C++ tests in a plain build,"
	@echo "            make test-asan under the sanitizers with g++ (the package's compiler)"
	@echo "make lint   clang-format check and ruff"
	@echo "make fuzz   every fuzz target for FUZZ_SECONDS (default 60) each, one table; then the"
	@echo "            long schemathesis run against a live server"
	@echo "make bench  build and run the benchmarks"
	@echo "make bench-http  our HTTP layer against nginx and uvicorn (HTTP/1.1 and HTTP/2, a few minutes)"
	@echo "make bench-otlp-peer  our OTLP receiver beside Arize Phoenix, the same spans (several minutes)"
	@echo "make load   the server's load and fault suite (a few minutes; not part of make test)"
	@echo "make screenshots  retake the dashboard pictures in docs/ (real server, Chromium)"

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The steps of the test targets, without their set-up, so that `make test` can run set-up once
# and then the steps side by side.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

define asan_tests
	cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DBRASK_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)
endef

# One clang tree under the sanitizers for the C++ tests and the fuzz targets: the libraries are
# compiled once for both (the server unoptimised: the short fuzz check needs coverage, not speed).
define check_build
	cmake -S fuzz -B $(CHECK_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
		-DBRASK_FUZZ_OPTIMIZE_SERVER=OFF -DBRASK_BUILD_TESTS=ON >/dev/null
	cmake --build $(CHECK_DIR) -j $(JOBS)
endef

define check_cpp_tests
	$(SANITIZER_ENV) ctest --test-dir $(CHECK_DIR) --output-on-failure -j $(JOBS)
endef

# pytest's exit code 5 (nothing collected) fails the target like any other failure. Each server
# under test takes a free port of its own, so the files run side by side, one worker per core.
define python_tests
	$(PYTHON) -m pytest -q -n $(JOBS) --dist loadfile
endef

# $(1): ON builds the server library at -O1 (long runs go faster), OFF unoptimised (a third of
# its compile time, for short runs).
define fuzz_build
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
		-DBRASK_FUZZ_OPTIMIZE_SERVER=$(1) >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
endef

# $(1): the tree holding the fuzz targets.
define fuzz_check
	$(PYTHON) fuzz/run.py --build $(1) --seconds $(FUZZ_TEST_SECONDS) --fresh --jobs $(JOBS)
endef

test-asan: setup
	$(asan_tests)

test-python: setup
	$(python_tests)

fuzz-build: setup
	$(call fuzz_build,ON)

test-fuzz: setup
	$(check_build)
	$(call fuzz_check,$(CHECK_DIR))

# Both halves run even when the first finds something; either finding fails the target.
fuzz: fuzz-build
	@status=0; \
	$(PYTHON) fuzz/run.py --build $(FUZZ_DIR) --seconds $(FUZZ_SECONDS) || status=1; \
	BRASK_SCHEMATHESIS_EXAMPLES=$(SCHEMATHESIS_EXAMPLES) \
		$(PYTHON) -m pytest -q tests/python/test_openapi.py -k schemathesis || status=1; \
	exit $$status

# The C++ tests and the fuzz targets share one build, under the sanitizers with clang: a plain
# build of the same tests would add another build of the libraries (the package is one already)
# and catch nothing more. It builds at the lowest priority while pytest runs against the package,
# on the processor time that those tests leave idle while they wait on servers, browsers and
# timers; its output is in $(CHECK_DIR).log, shown when it fails.
test: setup
	@mkdir -p $(dir $(CHECK_DIR))
	@nice -n 19 $(MAKE) --no-print-directory check-build-step >$(CHECK_DIR).log 2>&1 & build=$$!; \
	status=0; \
	$(python_tests) || status=1; \
	echo "[test] waiting for the sanitizer build (log: $(CHECK_DIR).log)"; \
	if ! wait $$build; then cat $(CHECK_DIR).log; echo "[test] the sanitizer build failed"; exit 1; fi; \
	[ $$status -eq 0 ] || exit 1
	$(check_cpp_tests)
	$(call fuzz_check,$(CHECK_DIR))

# A step of `make test` only (no set-up of its own).
.PHONY: check-build-step
check-build-step:
	$(check_build)

lint: setup
	@files=$$(git ls-files -co --exclude-standard -- '*.h' '*.cpp'); \
		clang-format --dry-run --Werror $$files
	$(VENV)/bin/ruff check $(PY_DIRS)
	$(VENV)/bin/ruff format --check $(PY_DIRS)

format: setup
	clang-format -i $$(git ls-files -co --exclude-standard -- '*.h' '*.cpp')
	$(VENV)/bin/ruff format $(PY_DIRS)

# Sessions are kept across restarts in .brask/ (ignored by git; delete it to start afresh).
STORE ?= .brask/store.db
run: setup
	@mkdir -p -m 700 $(dir $(STORE))
	$(PYTHON) -m brask_sdk serve --port $(PORT) --store $(STORE)

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRASK_BUILD_TESTS=OFF \
		-DBRASK_BUILD_PYTHON=OFF -DBRASK_BUILD_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	build/bench/bench/brask_bench
	$(PYTHON) bench/quick_run_bench.py
	$(PYTHON) bench/session_feed_bench.py
	$(PYTHON) bench/session_feed_bench.py --trace findings
	$(PYTHON) bench/secret_scan_bench.py
	$(PYTHON) bench/store_feed_bench.py
	$(PYTHON) bench/session_feed_bench.py --write-trace build/bench/feed_trace.jsonl
	build/bench/bench/brask_bench --feed build/bench/feed_trace.jsonl solo

# Installs nginx, wrk, h2load, uvicorn and Starlette first; prints one table.
bench-http: setup
	bench/http/setup.sh
	$(PYTHON) bench/http/run.py

# Our OTLP receiver's side of the benchmark: 20,000 spans from 8 gzip protobuf exporters, timed
# until every span is applied and counted back. The peer's side is yet to be added.
.PHONY: bench-otlp
bench-otlp: setup
	$(PYTHON) bench/otlp/our_receiver.py

# The same spans to our receiver and to Arize Phoenix side by side, one table. Phoenix is a
# benchmark peer only: installed from PyPI into build/phoenix-venv on first use, never a dependency.
.PHONY: bench-otlp-peer
bench-otlp-peer: setup
	$(PYTHON) bench/otlp/side_by_side.py

# Loopback only, bounded in time; prints one table and fails when a scenario misses its target.
load: setup
	$(PYTHON) bench/load/run.py

screenshots: setup
	$(PYTHON) tests/browser/screenshots.py

clean:
	rm -rf build
