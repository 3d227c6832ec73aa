# The two commands of the README, the benchmarks, and what a clean build costs.
.PHONY: deps test roads-release demo bench build-cost fuzz clean

SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on the daemons, sockets and children they
# start, so half as many workers again as cores keeps the cores busy; on a
# small machine, at least two more than the cores, or a two-processor road
# would leave only one worker for the rest.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + ( ($(JOBS) + 1) / 2 > 2 ? ($(JOBS) + 1) / 2 : 2 ) )))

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
	    { time ctest --preset dev -j $(TEST_JOBS) 2>&1 | tee build/dev/test.log; } 2>build/dev/test-time; \
	    status=$$?; cat build/dev/roads/figures.txt 2>/dev/null || true; exit $$status

# The release roads mostly wait on their daemons' timers and the network, not
# on the cores (see tests/roads/CMakeLists.txt): at least this many run side by
# side, more on a machine with more cores.
ROAD_JOBS ?= $(shell echo $$(( $(JOBS) > 6 ? $(JOBS) : 6 )))

# The road suite once more, against the release build: the `vyn` that `make
# demo` builds and users run, with no sanitizers and no test seams, so its
# recovery goals are checked as users meet them (the sanitized build of `make
# test` is held only to a bound that shows a fault). Only the executable and
# what ships beside it are built. Its output goes to build/release/roads.log, its wall time to
# build/release/roads-time (.ci/run prints them); the figures are printed.
roads-release: deps
	cmake --preset release >/dev/null
	@TIMEFORMAT='%R %U %S'; { time cmake --build --preset release -j $(JOBS) --target vyn vyn-share 2>&1; } 2>build/release/build-time
	@set -o pipefail; TIMEFORMAT='%R %U %S'; \
	    { time ctest --test-dir build/release -L roads -j $(ROAD_JOBS) --output-on-failure 2>&1 | tee build/release/roads.log; } \
	    2>build/release/roads-time; status=$$?; cat build/release/roads/figures.txt 2>/dev/null || true; exit $$status

# After the demo (a throw-away home), `vyn install` puts vyn on the user's
# PATH and registers the shipped adapters and docs in the user's own home, so
# the README's quick start runs next.
demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vyn vyn-share
	scripts/demo build/release/bin/vyn
	build/release/bin/vyn install

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target bench-all
	cmake --build --preset release -j $(JOBS) --target vyn vyn-share
	@for b in build/release/bench/bench-*; do [ -x "$$b" ] && "$$b"; done
	bench/compare --vyn build/release/bin/vyn

# Every fuzz target of the peer network as a libFuzzer binary (the fuzz
# preset: Debian's clang-19, under the sanitizers), each over FUZZ_RUNS inputs
# from its checked-in corpus on, one target per core (hours at the default, not
# CI's minutes: CI runs the short replay of ctest). What a target found new
# goes to build/fuzz/corpus/<target>, an input that broke it to
# build/fuzz/<target>-crash-*, its output to build/fuzz/<target>.log; each
# failed target is listed.
FUZZ_RUNS ?= 1000000
FUZZ_TARGETS = $(filter-out harness replay_main,$(basename $(notdir $(wildcard vyn-net/fuzz/*.cpp))))
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target vyn-net-fuzz
	@cd build/fuzz && echo $(FUZZ_TARGETS) | xargs -n 1 -P $(JOBS) sh -c \
	    'mkdir -p corpus/$$0 && vyn-net/fuzz-$$0 -runs=$(FUZZ_RUNS) -artifact_prefix=$$0- \
	         corpus/$$0 ../../vyn-net/fuzz/corpus/$$0 >$$0.log 2>&1 || { echo "fuzz-$$0 failed: build/fuzz/$$0.log"; exit 1; }'
	@echo "fuzz: $(words $(FUZZ_TARGETS)) targets, $(FUZZ_RUNS) runs each, no failure"

# A fresh dev build from nothing, compiler cache off (scripts/build-cost).
build-cost: deps
	scripts/build-cost -j $(JOBS)

clean:
	rm -rf build
