# Two commands do everything on a fresh machine:
#   make demo   set up .venv, build and install Morvane, run the main job
#   make test   set up .venv, build and install Morvane, run the C++ and Python tests
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= 2
# The build's progress is filtered through grep; its failure must still fail.
SHELL  := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: venv install test cpp-test py-test demo bench dev gtest clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

# The build tools live in .venv instead of a fresh isolated environment per
# install: their paths then stay the same, and the CMake build directory kept
# under build/ rebuilds only what changed (a second install after `make demo`
# compiles nothing). The compiler steps are shown as they run.
$(VENV)/.build-tools: | $(PY)
	$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11==3.1.0"
	touch $@

install: $(VENV)/.build-tools
	@echo "building and installing Morvane; the first build compiles the C++ core (about 10 minutes on 2 cores)"
	@mkdir -p build
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation ".[test]" \
		-Ccmake.define.MORVANE_TEST_MODULES=ON 2>&1 | tee build/install.log \
		| sed -u -n -E '/^ *\[ *[0-9]+(%|\/[0-9]+)\] (Building|Linking)|^Successfully installed/p' \
		|| { tail -n 40 build/install.log; exit 1; }

gtest:
	@test -f /usr/include/gtest/gtest.h || { \
		echo "installing GoogleTest (libgtest-dev)"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; }

cpp-test: gtest
	cmake -S . -B build/cpp -DMORVANE_BUILD_PYTHON=OFF -DMORVANE_BUILD_CPP_TESTS=ON > /dev/null
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure

py-test: install
	$(PY) -m pytest -q -n $(JOBS)

test: cpp-test py-test

demo: install
	$(VENV)/bin/morvane study --out study-output

bench: install
	$(PY) benchmarks/run.py $(CASES)

# Fast developer loop: modules are written into src/Morvane, use PYTHONPATH=src.
# Build one module with e.g. `make dev TARGETS=solver BUILD=build/dev-solver`.
BUILD   ?= build/dev
TARGETS ?= all
$(VENV)/.dev-tools: | $(PY)
	$(PY) -m pip install -q "pybind11==3.1.0" numpy pint pytest
	touch $@

dev: $(VENV)/.dev-tools
	cmake -S . -B $(BUILD) -DMORVANE_DEV_INPLACE=ON -DMORVANE_TEST_MODULES=ON \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target $(TARGETS)

clean:
	rm -rf build
