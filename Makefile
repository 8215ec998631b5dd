# The entry points: `make demo`, `make test` and `make fuzz`. They install missing Debian
# packages first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 25
# A compiler cache, when one is installed, makes rebuilds in several checkouts cheap.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: demo test bench deps demo-deps release asan optimised fuzz fuzz-build format format-check clean package

# What building and the demo need, then everything the tests, fuzzing, the benchmarks and the
# package need.
demo-deps:
	./scripts/install-deps demo

deps:
	./scripts/install-deps all

# The optimised program and the demo's inputs; the benchmarks are built by `make bench` alone.
release: demo-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_TESTS=OFF -DZOR_EXAMPLES=ON $(LAUNCHER)
	cmake --build build/release -j $(JOBS)

# The build the tests run in: sanitizers, warnings as errors.
asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON -DZOR_WERROR=ON $(LAUNCHER)
	cmake --build build/asan -j $(JOBS)

# The optimised build with the tests, so that a warning only the optimiser sees cannot land.
optimised: deps
	cmake -S . -B build/optimised -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_WERROR=ON $(LAUNCHER)
	cmake --build build/optimised -j $(JOBS)

# The Debian package, made from the optimised build: build/optimised/zor-cli_VERSION_ARCH.deb.
# Phony, or the package/ folder would stand for it.
package: optimised
	cd build/optimised && cpack -G DEB

demo: release
	./scripts/demo build/release

# Every C++ file follows .clang-format; `make format` rewrites the ones that do not.
format: deps
	./scripts/format

format-check: deps
	./scripts/format --check

# An unformatted file fails first; the tests run in the sanitizer build; the optimised build with
# the tests is built as well, so a warning only the optimiser sees fails here too, and the Debian
# package is made from it and checked. The fuzz targets are built with clang-16 and run once over
# their seeds, so a target that stops building, or fails on a seed, fails here and not only when
# someone next fuzzes.
test: format-check asan optimised fuzz-build
	./scripts/test-setup
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	cd build/optimised && ctest --output-on-failure -L package
	./scripts/fuzz build/fuzz 0

bench: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_TESTS=OFF -DZOR_EXAMPLES=ON -DZOR_BENCH=ON $(LAUNCHER)
	cmake --build build/release -j $(JOBS)
	./scripts/bench build/release

# The fuzz targets alone (with their seeds), built for libFuzzer with clang-16.
fuzz-build: deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DZOR_FUZZ=ON -DZOR_TESTS=OFF $(LAUNCHER)
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# Coverage-guided fuzzing with libFuzzer (clang-16): every target for FUZZ_SECONDS; fails on
# any finding.
fuzz: fuzz-build
	./scripts/fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
