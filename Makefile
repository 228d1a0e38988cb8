# Set-up, build and test. Every target does its own set-up on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
ASAN_BUILD := build/asan
DEBUG_BUILD := build/debug
JOBS ?= $(shell nproc)

# What building the extension needs (the demo installs only these), then the test tools: the
# test-only libraries are independent references the tests compare against, mypy checks the type
# stub, Dask runs the distributed sweep example. None of them is a dependency of the module.
BUILD_DEPS := "numpy>=2.0" cmake ninja cmeel-eigen
TEST_DEPS := $(BUILD_DEPS) "pytest>=8" "hypothesis>=6" "scikit-build-core>=0.10" \
  pandas scipy TA-Lib cvxopt mypy "dask[distributed]"

BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_DEPS := "numpy>=2.0" scipy pandas vectorbt TA-Lib scikit-learn cvxpy clarabel backtrader
BENCHES := call_overhead array_conversion single_backtest covariance rebalance optimizer \
  bars spread_tick kernel_session indicators mc panels \
  portfolio options_pairs portfolio_session batch

.PHONY: demo test test-python test-cpp test-cpp-debug test-asan build module install bench clean gtest check-layering stubs

# The venv with the build tools only (the demo's), and with the test tools too (everything else's).
define make_venv
	@set -e; base=$$(.ci/find-python); echo "using $$base"; \
	  [ -x $(PY) ] || $$base -m venv $(VENV); \
	  $(PY) -m pip install -q --upgrade pip; \
	  $(PY) -m pip install -q $(1)
endef
$(VENV)/.stamp-build: pyproject.toml Makefile
	$(call make_venv,$(BUILD_DEPS))
	@touch $@
$(VENV)/.stamp: pyproject.toml Makefile
	$(call make_venv,$(TEST_DEPS))
	@touch $@ $(VENV)/.stamp-build

# GoogleTest comes from Debian's libgtest-dev; install it when missing.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing libgtest-dev"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

CONFIGURE = $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
  -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))

# One build tree for both: a new tree is configured for the extension alone; the tests switch the
# C++ tests and the probe module on, and a tree once switched keeps them (the extension's objects
# are the same either way, so nothing is rebuilt).
$(BUILD)/.configured: $(VENV)/.stamp-build CMakeLists.txt
	$(CONFIGURE) $$([ -f $(BUILD)/CMakeCache.txt ] || echo -DTARNWICK_TESTS=OFF)
	@touch $@
$(BUILD)/.configured-tests: $(VENV)/.stamp CMakeLists.txt | gtest
	$(CONFIGURE) -DTARNWICK_TESTS=ON
	@touch $@ $(BUILD)/.configured

# The extension alone: what the demo and the quick starts need.
module: $(BUILD)/.configured
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS) --target _tarnwick

build: $(BUILD)/.configured-tests
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

demo: module
	PYTHONPATH=$(BUILD) $(PY) examples/demo.py

# Rewrite the type stub _tarnwick.pyi from the built module (the tests check it is current).
stubs: module
	PYTHONPATH=$(BUILD) $(PY) tools/make_stubs.py

test-cpp: build
	cd $(BUILD) && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD) $(PY) -m pytest -q tests

# Engine includes run by rank (core < data < execution, signals, indicators, metrics < portfolio
# (the kernel) < run < strategies; analytics apart from the kernel).
check-layering:
	.ci/check-layering

# The C++ tests built unoptimised too, as a contributor's Debug build is: code that is right only
# when the compiler optimises or inlines fails here.
test-cpp-debug: $(VENV)/.stamp-build | gtest
	$(VENV)/bin/cmake -S . -B $(DEBUG_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON -DTARNWICK_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(DEBUG_BUILD) -j $(JOBS) --target tarnwick_cpp_tests
	cd $(DEBUG_BUILD) && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test: check-layering test-cpp test-cpp-debug test-python

# The suite against an AddressSanitizer + UBSan build of the extension.
test-asan: $(VENV)/.stamp | gtest
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=ON -DTARNWICK_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(ASAN_BUILD) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests

# A regular wheel install into the venv (what `pip install .` does on a user's machine).
install: $(VENV)/.stamp
	$(PY) -m pip install --no-build-isolation --no-deps .

# The benchmarks run each peer library in the same process as ours. The peers live in a bench
# environment of their own, never in the project's dependencies.
bench: build $(BENCH_VENV)/.stamp
	@set -e; for b in $(BENCHES); do echo "== bench/$$b.py"; PYTHONPATH=$(BUILD) $(BENCH_PY) bench/$$b.py; done

$(BENCH_VENV)/.stamp: Makefile
	@set -e; base=$$(.ci/find-python); \
	  [ -x $(BENCH_PY) ] || $$base -m venv $(BENCH_VENV); \
	  $(BENCH_PY) -m pip install -q --upgrade pip; \
	  $(BENCH_PY) -m pip install -q $(BENCH_DEPS)
	@touch $@

clean:
	rm -rf build
