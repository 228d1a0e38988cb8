# Set-up, build and test. Every target does its own set-up on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)

# Build and test tools; the test-only libraries are independent references the tests compare against.
TEST_DEPS := "numpy>=2.0" "pytest>=8" "hypothesis>=6" "scikit-build-core>=0.10" cmake ninja \
  pandas scipy TA-Lib cmeel-eigen cvxopt

BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_DEPS := "numpy>=2.0" scipy pandas vectorbt TA-Lib scikit-learn cvxpy clarabel backtrader
BENCHES := call_overhead array_conversion single_backtest covariance rebalance optimizer \
  bars spread_tick kernel_session indicators mc panels \
  portfolio options_pairs portfolio_session batch

.PHONY: demo test test-python test-cpp test-asan build install bench clean gtest check-layering

$(VENV)/.stamp: pyproject.toml Makefile
	@set -e; base=$$(.ci/find-python); echo "using $$base"; \
	  [ -x $(PY) ] || $$base -m venv $(VENV); \
	  $(PY) -m pip install -q --upgrade pip; \
	  $(PY) -m pip install -q $(TEST_DEPS)
	@touch $@

# GoogleTest comes from Debian's libgtest-dev; install it when missing.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing libgtest-dev"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

$(BUILD)/build.ninja: $(VENV)/.stamp CMakeLists.txt | gtest
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON -DTARNWICK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD) $(PY) examples/demo.py

test-cpp: build
	cd $(BUILD) && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD) $(PY) -m pytest -q tests

# Engine includes run by rank (core < data < execution, signals, indicators, metrics < portfolio
# < strategies; analytics apart from the kernel).
check-layering:
	.ci/check-layering

test: check-layering test-cpp test-python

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
