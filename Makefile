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

# Engine includes run one way (core -> data -> execution -> portfolio; analytics apart).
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

bench: build
	PYTHONPATH=$(BUILD) $(PY) bench/call_overhead.py
	PYTHONPATH=$(BUILD) $(PY) bench/array_conversion.py
	PYTHONPATH=$(BUILD) $(PY) bench/single_backtest.py
	PYTHONPATH=$(BUILD) $(PY) bench/covariance.py
	PYTHONPATH=$(BUILD) $(PY) bench/rebalance.py
	PYTHONPATH=$(BUILD) $(PY) bench/optimizer.py
	PYTHONPATH=$(BUILD) $(PY) bench/bars.py
	PYTHONPATH=$(BUILD) $(PY) bench/spread_tick.py
	PYTHONPATH=$(BUILD) $(PY) bench/kernel_session.py
	PYTHONPATH=$(BUILD) $(PY) bench/indicators.py
	PYTHONPATH=$(BUILD) $(PY) bench/mc.py
	PYTHONPATH=$(BUILD) $(PY) bench/panels.py
	PYTHONPATH=$(BUILD) $(PY) bench/portfolio.py
	PYTHONPATH=$(BUILD) $(PY) bench/options_pairs.py
	PYTHONPATH=$(BUILD) $(PY) bench/portfolio_session.py
	PYTHONPATH=$(BUILD) $(PY) bench/batch.py

clean:
	rm -rf build
