#!/usr/bin/env bash
# A full load of a generated 2,048-tile package (about 600 KB per tile) onto the simulated
# device: in one process, the span from an already-read application to the end of the load
# against the floor of clearing the transport buffer per batch and writing every frame once,
# with the device model's busy time taken off; then the peak memory of the whole load command
# against the package file plus the transport buffer, and against reading the same package
# (package-inspect) plus the transport buffer.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${LOAD_TILES:-2048}
tile_bytes=${LOAD_TILE_BYTES:-614400}
rounds=${RUNS:-5}
dir=$build/bench-data
mkdir -p "$dir"
pkg=$dir/loadable-$tiles-$tile_bytes.pkg
[ -s "$pkg" ] || "$build/bench/load/gen_loadable" --out "$pkg" --tiles "$tiles" --tile-bytes "$tile_bytes"
boot=$build/examples/bootloader.elf
zor=$build/cli/zor-cli
cfg=$dir/empty.cfg
printf 'ZORCFG1\0\0\0\0\0' >"$cfg"

cat "$pkg" >/dev/null  # warm the page cache
"$build/bench/load/load_bench" "$pkg" "$boot" "$rounds"

node=/tmp/zor-load-bench-$$
read_kb=$(peak_kb "$zor" package-inspect "$pkg")
load_kb=$(peak_kb "$build/devsim/zor-devsim" --node "$node" -- "$zor" load "$pkg" "$boot" "$cfg" --device "$node")
file_kb=$(($(stat -L -c %s "$pkg") / 1024))
awk -v r="$read_kb" -v l="$load_kb" -v f="$file_kb" 'BEGIN {
  transport = 42213376 / 1024
  printf "load peakRssMiB=%.1f fileMiB=%.1f packageReadPeakMiB=%.1f transportMiB=%.1f\n",
         l / 1024, f / 1024, r / 1024, transport / 1024
  printf "load peakOverFilePlusTransport=%.2f (target <= 1.15 of file, plus transport) peakOverReadPlusTransport=%.2f (target <= 1.10)\n",
         (l - transport) / f, l / (r + transport)
}'
