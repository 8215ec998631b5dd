#!/usr/bin/env bash
# profile-serve --baseline on two generated profiles of 30 M samples each (1472 tiles x 20400):
# the second is the first with one kernel 20 % slower and a tenth of the work moved between
# tiles. The time until it is ready to serve (the url line) beside profile-compare of the same
# two files (target: at most 1.3 times), its peak memory beside the sum of the two profiles'
# own profile-serve peaks (target: at most that), then the scripted session with the comparison's
# modes at 1600 px: the first paint after ready (target: 1 s) and every request's server time
# (target: 50 ms).
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-20400}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
zor=$build/cli/zor-cli
dir=$build/bench-data
mkdir -p "$dir"
baseline=$(generated_profile "$tiles" "$samples")
profile=$dir/profile-${tiles}x${samples}-slower.profile
[ -s "$profile" ] || "$build/bench/profile/gen_profile" --tiles "$tiles" --samples "$samples" \
  --slower-kernel gelu_tanh --slower-percent 20 --move-percent 10 --out "$profile" >&2
n=$((tiles * samples))
log=$(mktemp)
export NO_COLOR=1
trap 'rm -f "$log" "$log.rss" "$log.err"' EXIT

# Seconds until the url line of profile-serve ARGS..., then the server is stopped; the peak RSS
# of the whole run in KiB lands in $log.rss.
serve_ready() {
  local a b pid
  : >"$log"
  a=$(now)
  /usr/bin/time -f '%M' -o "$log.rss" "$zor" profile-serve "$@" >"$log" 2>"$log.err" &
  pid=$!
  until grep -qE '^url=.*token=[0-9a-f]{32}$' "$log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$log" "$log.err" >&2; exit 1; }
    sleep 0.01
  done
  b=$(now)
  kill -TERM "$(pgrep -P "$pid" -x zor-cli)"
  wait "$pid"
  awk -v x="$a" -v y="$b" 'BEGIN { print y - x }'
}

"$zor" profile-compare "$baseline" "$profile" >/dev/null  # warm the page cache
compare_times=() serve_times=() serve_rss=() one_rss=() other_rss=()
for ((i = 0; i < runs; i++)); do
  a=$(now)
  "$zor" profile-compare "$baseline" "$profile" >/dev/null
  b=$(now)
  compare_times+=("$(awk -v x="$a" -v y="$b" 'BEGIN { print y - x }')")
  serve_times+=("$(serve_ready "$profile" --baseline "$baseline")")
  serve_rss+=("$(tail -n 1 "$log.rss")")
  serve_ready "$baseline" >/dev/null
  one_rss+=("$(tail -n 1 "$log.rss")")
  serve_ready "$profile" >/dev/null
  other_rss+=("$(tail -n 1 "$log.rss")")
done
awk -v n="$n" -v c="$(median "${compare_times[@]}")" -v s="$(median "${serve_times[@]}")" \
  -v r="$(median "${serve_rss[@]}")" -v r1="$(median "${one_rss[@]}")" \
  -v r2="$(median "${other_rss[@]}")" 'BEGIN {
  printf "profile-serve --baseline samples=%d+%d\n", n, n
  printf "profile-serve --baseline readySeconds=%.3f profile-compare seconds=%.3f readyOverCompare=%.2f (target <= 1.3)\n", s, c, s / c
  printf "profile-serve --baseline peakRss=%.1fMiB two profile-serve peaks=%.1fMiB+%.1fMiB ratio=%.2f (target <= 1.00)\n", r / 1024, r1 / 1024, r2 / 1024, r / (r1 + r2) }'

./scripts/test-setup >/dev/null
node bench/serve/session.mjs "$zor" "$profile" 1600 "$baseline"
