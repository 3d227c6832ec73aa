# The two commands of the README, the benchmarks, and what a clean build costs.
.PHONY: deps test demo bench build-cost fuzz clean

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

# Every fuzz target of the peer network over a million mutations, under the dev
# build's sanitizers, one target per core (hours, not CI's minutes: CI runs the
# short replay of ctest). Each target's failure is listed; the inputs that broke
# them are left in build/fuzz/<target>-crash.bin for the corpus.
FUZZ_MUTATIONS ?= 1000000
fuzz: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target vyn-net-fuzz-replay
	@mkdir -p build/fuzz
	@cd build/fuzz && ls ../../vyn-net/fuzz/corpus | xargs -P $(JOBS) -I{} \
		../dev/vyn-net/vyn-net-fuzz-replay ../../vyn-net/fuzz/corpus $(FUZZ_MUTATIONS) {}

# A fresh dev build from nothing, compiler cache off (scripts/build-cost).
build-cost: deps
	scripts/build-cost -j $(JOBS)

clean:
	rm -rf build
