# The two entry points: `make demo` and `make test`. Both install missing Debian packages first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# A compiler cache, when one is installed, makes rebuilds in several checkouts cheap.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: demo test bench deps release asan clean

deps:
	./scripts/install-deps

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_TESTS=OFF -DZOR_BENCH=ON $(LAUNCHER)
	cmake --build build/release -j $(JOBS)

asan: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON $(LAUNCHER)
	cmake --build build/asan -j $(JOBS)

demo: release
	./scripts/demo build/release

test: asan
	./scripts/test-setup
	cd build/asan && ctest --output-on-failure -j $(JOBS)

bench: release
	./scripts/bench build/release

clean:
	rm -rf build
