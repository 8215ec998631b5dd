#!/usr/bin/env bash
# The HTML profile on a generated 3-million-sample profile: bytes per sample of the page,
# profile-render against profile-inspect on the same file (the read alone is the floor), and
# in headless Chromium the first complete render after load (against a page that only parses the
# same DATA statement), the redraw after a zoom step with and without the time cursor, and the
# page's memory.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1500}
samples=${SAMPLES:-2000}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
zor=$build/cli/zor-cli
dir=$build/bench-data
mkdir -p "$dir"
profile=$(generated_profile "$tiles" "$samples")
html=$dir/profile-${tiles}x${samples}.html
n=$((tiles * samples))

# Median wall time of `runs` runs of each command, taken in turns so drift hits both alike.
inspect_times=()
render_times=()
"$zor" profile-render "$profile" --output "$html" >/dev/null  # warm the page cache
for ((i = 0; i < runs; i++)); do
  a=$(now); "$zor" profile-inspect "$profile" >/dev/null; b=$(now)
  "$zor" profile-render "$profile" --output "$html" >/dev/null; c=$(now)
  inspect_times+=("$(awk -v x="$a" -v y="$b" 'BEGIN { print y - x }')")
  render_times+=("$(awk -v x="$b" -v y="$c" 'BEGIN { print y - x }')")
done
inspect=$(median "${inspect_times[@]}")
render=$(median "${render_times[@]}")

html_bytes=$(stat -c %s "$html")
empty=$dir/empty.html
# The page alone: a profile without tiles.
printf '(schemaVersion = 1)' | capnp encode -I/usr/include package/profile.capnp Profile > "$dir/empty.profile"
"$zor" profile-render "$dir/empty.profile" --output "$empty" >/dev/null
page_bytes=$(stat -c %s "$empty")
awk -v n="$n" -v html="$html_bytes" -v page="$page_bytes" -v r="$render" -v i="$inspect" 'BEGIN {
  printf "profile-render samples=%d html=%.1fMiB bytesPerSample=%.2f dataBytesPerSample=%.2f page=%dB\n",
         n, html / 1048576, html / n, (html - page) / n, page
  printf "profile-render medianSeconds=%.3f profile-inspect medianSeconds=%.3f renderOverInspect=%.2f (target <= 2)\n",
         r, i, r / i }'

./scripts/test-setup >/dev/null
node bench/render/browser_timing.mjs "$html" 12
