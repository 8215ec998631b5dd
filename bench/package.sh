#!/usr/bin/env bash
# package-inspect on a generated 1 GiB package (2,048 tiles) against the floor of reading the
# same file once with a warm cache (cat to /dev/null), run alternately; then its peak memory
# against the file size (the segment data is copied out of the mapping, which is let go behind
# the copy, so about one copy is held). For context, the time of merely filling as many bytes
# of fresh heap memory as the package stores, which any reader that owns its data must pay.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
bytes=${PACKAGE_BYTES:-1073741824}
runs=${RUNS:-7}
dir=$build/bench-data
mkdir -p "$dir"
pkg=$dir/package-$bytes.pkg
[ -s "$pkg" ] || "$build/bench/package/gen_package" --out "$pkg" --bytes "$bytes"
zor=$build/cli/zor-cli
file_bytes=$(stat -L -c %s "$pkg")

cat "$pkg" >/dev/null           # warm the page cache
"$zor" package-inspect "$pkg" >/dev/null
inspect=() floor=() fill=()
for ((i = 0; i < runs; i++)); do
  inspect+=("$(seconds "$zor" package-inspect "$pkg")")
  floor+=("$(seconds cat "$pkg")")
  fill+=("$(seconds "$build/bench/package/fill_floor" "$bytes")")
done
rss_kb=$(peak_kb "$zor" package-inspect "$pkg")

printf '%s\n' "${inspect[@]}" >"$dir/inspect.times"
printf '%s\n' "${floor[@]}" >"$dir/cat.times"
printf '%s\n' "${fill[@]}" >"$dir/fill.times"
paste "$dir/inspect.times" "$dir/cat.times" | awk '{ print $1 / $2 }' >"$dir/ratio.times"
awk -v a="$(median <"$dir/inspect.times")" -v b="$(median <"$dir/cat.times")" \
    -v f="$(median <"$dir/fill.times")" -v r="$(median <"$dir/ratio.times")" \
    -v rss="$rss_kb" -v size="$file_bytes" -v n="$runs" 'BEGIN {
  printf "package-inspect file=%.1fMiB runs=%d medianSeconds=%.3f catSeconds=%.3f ratio=%.2f (target <= 2)\n",
         size / 1048576, n, a, b, r
  printf "package-inspect peakRss=%.1fMiB peakOverFile=%.2f (target <= 1.15)\n", rss / 1024, rss * 1024 / size
  printf "fresh-memory floor: filling the stored bytes alone takes %.3fs = %.2f x cat\n", f, f / b
}'
