# The two commands of the README, and the benchmarks.
.PHONY: deps test demo bench clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

test: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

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

clean:
	rm -rf build
