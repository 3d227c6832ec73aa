# The two commands of the README, the benchmarks, and what a clean build costs.
.PHONY: deps test demo bench build-cost clean

SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on the daemons, sockets and children they
# start, so half as many workers again as cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + ($(JOBS) + 1) / 2 )))

deps:
	@scripts/install-deps

# The build's own CPU and wall time go to build/dev/build-time, the tests'
# wall time to build/dev/test-time and their output to build/dev/test.log
# (.ci/run prints them), so every run shows how the cost of CI moves. The
# compile jobs are bounded by memory as well (cmake/VynModule.cmake).
test: deps
	cmake --preset dev >/dev/null
	@TIMEFORMAT='%R %U %S'; { time cmake --build --preset dev -j $(JOBS) 2>&1; } 2>build/dev/build-time
	@set -o pipefail; TIMEFORMAT='%R %U %S'; \
	    { time ctest --preset dev -j $(TEST_JOBS) 2>&1 | tee build/dev/test.log; } 2>build/dev/test-time

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vyn
	scripts/demo build/release/bin/vyn

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target bench-all
	cmake --build --preset release -j $(JOBS) --target vyn
	@for b in build/release/bench/bench-*; do [ -x "$$b" ] && "$$b"; done
	bench/compare --vyn build/release/bin/vyn

# A fresh dev build from nothing, compiler cache off (scripts/build-cost).
build-cost: deps
	scripts/build-cost -j $(JOBS)

clean:
	rm -rf build
