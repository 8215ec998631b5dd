#!/usr/bin/env bash
# profile-serve on a generated profile of 30 M samples (1472 tiles x 20400): the file's size, the
# time until it is ready to serve (the url line) and its peak memory, both beside profile-inspect
# on the same file (the read alone is the floor), then a scripted session in headless Chromium
# with the timeline 1600 px wide: the first paint after ready, and the server's own time per
# request (median and p95).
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
profile=$(generated_profile "$tiles" "$samples")
n=$((tiles * samples))
log=$(mktemp)
export NO_COLOR=1
trap 'rm -f "$log" "$log.rss" "$log.err"' EXIT


# Seconds until the url line, then the server is stopped; the peak RSS of the whole run in KiB
# lands in $log.rss.
serve_ready() {
  local a b pid
  : >"$log"  # emptied here, not in the child, so no earlier url line is read
  a=$(now)
  /usr/bin/time -f '%M' -o "$log.rss" "$zor" profile-serve "$profile" >"$log" 2>"$log.err" &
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

"$zor" profile-inspect "$profile" >/dev/null  # warm the page cache
inspect_times=() serve_times=() inspect_rss=() serve_rss=()
for ((i = 0; i < runs; i++)); do
  a=$(now)
  /usr/bin/time -f '%M' -o "$log.rss" "$zor" profile-inspect "$profile" >/dev/null
  b=$(now)
  inspect_times+=("$(awk -v x="$a" -v y="$b" 'BEGIN { print y - x }')")
  inspect_rss+=("$(tail -n 1 "$log.rss")")
  serve_times+=("$(serve_ready)")
  serve_rss+=("$(tail -n 1 "$log.rss")")
done
inspect=$(median "${inspect_times[@]}")
serve=$(median "${serve_times[@]}")
irss=$(median "${inspect_rss[@]}")
srss=$(median "${serve_rss[@]}")
awk -v n="$n" -v bytes="$(stat -L -c %s "$profile")" -v i="$inspect" -v s="$serve" -v ir="$irss" -v sr="$srss" 'BEGIN {
  printf "profile-serve samples=%d file=%.2fGiB\n", n, bytes / 1073741824
  printf "profile-serve readySeconds=%.3f profile-inspect seconds=%.3f readyOverInspect=%.2f (target <= 1.5)\n", s, i, s / i
  printf "profile-serve peakRss=%.1fMiB profile-inspect peakRss=%.1fMiB peakOverInspect=%.2f (target <= 1.5)\n", sr / 1024, ir / 1024, sr / ir }'

# The session in headless Chromium: the browser waits while a server starts, opens the page the
# moment the url line comes (first paint timed from there), then zooms, pans, hovers, filters and
# searches with the timeline 1600 px wide; each request's server time from its Server-Timing
# header.
./scripts/test-setup >/dev/null
node bench/serve/session.mjs "$zor" "$profile" 1600
