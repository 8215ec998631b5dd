#!/usr/bin/env bash
# host-run with one plain call moving 256 MiB in and 256 MiB out through the pages. First in one
# process on the simulated device (no delay): invoke alone against memcpy of the same 512 MiB,
# the device model's busy time taken off the span, then the steps one by one and what reading
# the input file and writing the output file add. Then the whole host-run command: its time and
# its peak memory against the arena plus the input and output bytes.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
bytes=${HOSTRUN_BYTES:-268435456}
rounds=${RUNS:-5}
dir=$build/bench-data
mkdir -p "$dir"
pkg=$dir/hostrun-$bytes.pkg
input=$dir/hostrun-$bytes.in
if [ ! -s "$pkg" ] || [ ! -s "$input" ]; then
  "$build/bench/hostrun/gen_hostrun" --out "$pkg" --bytes "$bytes" --input "$input"
fi
zor=$build/cli/zor-cli
boot=$build/examples/bootloader.elf
cfg=$dir/empty.cfg
printf 'ZORCFG1\0\0\0\0\0' >"$cfg"

cat "$input" >/dev/null  # warm the page cache
"$build/bench/hostrun/hostrun_bench" "$pkg" "$input" "$dir" "$rounds"

node=/tmp/zor-hostrun-bench-$$
out=$dir/hostrun-$bytes.out
t0=$EPOCHREALTIME
peak_kb=$(peak_kb "$build/devsim/zor-devsim" --node "$node" --package "$pkg" -- \
  "$zor" host-run "$pkg" "$boot" "$cfg" --device "$node" \
  --input move="$input" --output move="$out" move)
t1=$EPOCHREALTIME
[ "$(stat -c %s "$out")" = "$bytes" ] || { echo "host-run wrote $(stat -c %s "$out") bytes" >&2; exit 1; }
rm -f "$out"
awk -v a="$t0" -v b="$t1" -v kb="$peak_kb" -v n="$bytes" 'BEGIN {
  page = 4096
  arena = page + 2 * n           # command page, input page, output page
  budget = (arena + n + n) * 1.10 # arena, input file, output bytes, plus 10%
  printf "host-run command seconds=%.3f peakRssMiB=%.1f budgetMiB=%.1f peakOverBudget=%.2f (target <= 1.00: arena + input + output + 10%%)\n",
         b - a, kb / 1024, budget / 1048576, kb * 1024 / budget
}'
