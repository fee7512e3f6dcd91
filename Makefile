# Two entry points: `make demo` runs the main job on the bundled example configuration,
# `make check` builds everything and runs every test.
.PHONY: all deps build demo check test-release test-asan fuzz clean

JOBS ?= $(shell nproc)

all: build

deps:
	@tools/ensure-packages.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	@tools/demo.sh build/release

test-release: build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tools/run-fuzzers.sh build/fuzz

check: test-release test-asan fuzz

clean:
	rm -rf build
