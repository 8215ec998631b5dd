#!/usr/bin/env bash
# Linker benchmark: time per relocation of a large generated link, the ratio of reading, linking
# and writing to the floor of reading the same objects and writing an image of the same length,
# the peak memory of a run against the inputs plus the image, and how the time grows when the
# input doubles.
set -euo pipefail
build=${1:-build/release}
"$build/bench/link/zor_link_bench"
