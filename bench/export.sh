#!/usr/bin/env bash
# profile-export on the generated 2.9-million-sample profile, beside profile-render of the same
# file: median wall time of each format over profile-render's (targets: trace-event <= 2,
# perfetto <= 1.3), peak memory over profile-inspect's (target <= 1.1 for both), and the bytes
# per sample of each output. Every command writes a file through a temporary renamed into place,
# so the final fsync is in every figure; the same exports into /dev/null (written directly, no
# sync) are shown beside them.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-2000}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
zor=$build/cli/zor-cli
dir=$build/bench-data
mkdir -p "$dir"
profile=$(generated_profile "$tiles" "$samples")
n=$((tiles * samples))
html=$dir/export-bench.html
json=$dir/export-bench.json
pb=$dir/export-bench.perfetto-trace
export ZOR_LOG=off

elapsed() { awk -v x="$1" -v y="$2" 'BEGIN { print y - x }'; }

"$zor" profile-render "$profile" --output "$html" >/dev/null  # warm the page cache
render_t=() json_t=() pb_t=() json_null_t=() pb_null_t=()
# In turns, so drift hits every command alike.
for ((i = 0; i < runs; i++)); do
  a=$(now); "$zor" profile-render "$profile" --output "$html" >/dev/null
  b=$(now); "$zor" profile-export "$profile" -o "$json" >/dev/null
  c=$(now); "$zor" profile-export "$profile" -o "$pb" --format perfetto >/dev/null
  d=$(now); "$zor" profile-export "$profile" -o /dev/null >/dev/null
  e=$(now); "$zor" profile-export "$profile" -o /dev/null --format perfetto >/dev/null
  f=$(now)
  render_t+=("$(elapsed "$a" "$b")") json_t+=("$(elapsed "$b" "$c")") pb_t+=("$(elapsed "$c" "$d")")
  json_null_t+=("$(elapsed "$d" "$e")") pb_null_t+=("$(elapsed "$e" "$f")")
done
render=$(median "${render_t[@]}")
json_s=$(median "${json_t[@]}")
pb_s=$(median "${pb_t[@]}")
json_null=$(median "${json_null_t[@]}")
pb_null=$(median "${pb_null_t[@]}")

inspect_kb=$(peak_kb "$zor" profile-inspect "$profile")
json_kb=$(peak_kb "$zor" profile-export "$profile" -o "$json")
pb_kb=$(peak_kb "$zor" profile-export "$profile" -o "$pb" --format perfetto)

awk -v n="$n" -v r="$render" -v j="$json_s" -v p="$pb_s" -v jn="$json_null" -v pn="$pb_null" \
    -v ik="$inspect_kb" -v jk="$json_kb" -v pk="$pb_kb" \
    -v jb="$(stat -c %s "$json")" -v pb="$(stat -c %s "$pb")" 'BEGIN {
  printf "profile-export samples=%d profile-render medianSeconds=%.3f\n", n, r
  printf "trace-event medianSeconds=%.3f overRender=%.2f (target <= 2) toDevNull=%.3f bytesPerSample=%.1f\n",
         j, j / r, jn, jb / n
  printf "perfetto medianSeconds=%.3f overRender=%.2f (target <= 1.3) toDevNull=%.3f bytesPerSample=%.1f\n",
         p, p / r, pn, pb / n
  printf "peakRss profile-inspect=%.1fMiB trace-event=%.1fMiB (%.2fx) perfetto=%.1fMiB (%.2fx) (target <= 1.1x)\n",
         ik / 1024, jk / 1024, jk / ik, pk / 1024, pk / ik }'
rm -f "$json" "$pb"
