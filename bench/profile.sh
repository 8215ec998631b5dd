#!/usr/bin/env bash
# Profile reading, in one run, in turns, the page cache warm: profile-inspect on every core and on
# one (ZOR_THREADS=1) against `cat FILE >/dev/null` of the same file, the least any reading can
# do; then every profile command against profile-inspect (compare against two inspects, each
# export against inspect plus writing and fsyncing an output of the export's size). Medians of
# RUNS runs; peak = resident set with the mapped file, anon = its anonymous part (sampled).
# Then the reader in one process: the in-place reading against a bare traversal with the library.
#
#   bench/profile.sh [BUILD]     TILES, SAMPLES, RUNS (5) from the environment
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-2000}
runs=${RUNS:-5}
dir=$build/bench-data
mkdir -p "$dir"
profile=$(generated_profile "$tiles" "$samples")
second=$dir/profile-${tiles}x${samples}-seed2.profile
[ -s "$second" ] || "$build/bench/profile/gen_profile" --tiles "$tiles" --samples "$samples" \
  --seed 2 --out "$second" >&2
zor=$build/cli/zor-cli
export NO_COLOR=1
out=$(mktemp -d)
log=$out/log
trap 'rm -rf "$out"' EXIT

# The export's output size, for its floor: the same bytes written and fsynced.
"$zor" profile-export "$profile" -o "$out/trace.json" >/dev/null
"$zor" profile-export "$profile" -o "$out/trace.pb" --format perfetto >/dev/null
json_bytes=$(stat -c %s "$out/trace.json")
pb_bytes=$(stat -c %s "$out/trace.pb")
write_floor() { head -c "$1" /dev/zero | dd of="$out/floor" bs=1M conv=fsync status=none; }

variants=(cat inspect inspect-1 query query-1 render render-1 compare compare-1 inspect-second
  json json-1 json-floor perfetto perfetto-1 perfetto-floor serve serve-1)
run() {
  case $1 in
    cat) cat "$profile" ;;
    inspect) "$zor" profile-inspect "$profile" ;;
    inspect-1) ZOR_THREADS=1 "$zor" profile-inspect "$profile" ;;
    inspect-second) "$zor" profile-inspect "$second" ;;
    query) "$zor" profile-query "$profile" ;;
    query-1) ZOR_THREADS=1 "$zor" profile-query "$profile" ;;
    render) "$zor" profile-render "$profile" --output "$out/page.html" ;;
    render-1) ZOR_THREADS=1 "$zor" profile-render "$profile" --output "$out/page.html" ;;
    compare) "$zor" profile-compare "$profile" "$second" ;;
    compare-1) ZOR_THREADS=1 "$zor" profile-compare "$profile" "$second" ;;
    json) "$zor" profile-export "$profile" -o "$out/trace.json" ;;
    json-1) ZOR_THREADS=1 "$zor" profile-export "$profile" -o "$out/trace.json" ;;
    json-floor) write_floor "$json_bytes" ;;
    perfetto) "$zor" profile-export "$profile" -o "$out/trace.pb" --format perfetto ;;
    perfetto-1) ZOR_THREADS=1 "$zor" profile-export "$profile" -o "$out/trace.pb" --format perfetto ;;
    perfetto-floor) write_floor "$pb_bytes" ;;
    serve) serve_ready ;;
    serve-1) ZOR_THREADS=1 serve_ready ;;
  esac
}

# Until the url line; then the server is stopped.
serve_ready() {
  : >"$out/serve.out"  # emptied here, not in the child, so no earlier url line is read
  "$zor" profile-serve "$profile" >"$out/serve.out" 2>/dev/null &
  local pid=$!
  until grep -qE '^url=' "$out/serve.out"; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.002
  done
  kill -TERM "$pid"
  wait "$pid" || true
}

# Wall seconds, peak resident KiB and peak anonymous KiB of one variant.
measure() {
  local t0=$EPOCHREALTIME pid hwm=0 anon=0 line
  run "$1" >/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    for p in $pid $(pgrep -P "$pid"); do
      line=$(awk '/^VmHWM:/ { h = $2 } /^RssAnon:/ { a = $2 } END { print h + 0, a + 0 }' \
        "/proc/$p/status" 2>/dev/null) || continue
      ((${line% *} > hwm)) && hwm=${line% *}
      ((${line#* } > anon)) && anon=${line#* }
    done
    sleep 0.003
  done
  wait "$pid"
  echo "$1 $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }') $hwm $anon"
}

for v in "${variants[@]}"; do run "$v" >/dev/null; done  # warm-up
: >"$log"
for ((i = 0; i < runs; i++)); do
  for v in "${variants[@]}"; do measure "$v" >>"$log"; done
done

awk -v n="$((tiles * samples))" -v runs="$runs" -v bytes="$(stat -L -c %s "$profile")" \
  -v threads="$(nproc)" "$awk_median"'
  { wall[$1] = wall[$1] " " $2; if ($3 > rss[$1]) rss[$1] = $3; if ($4 > anon[$1]) anon[$1] = $4 }
  END {
    printf "profiles of %d samples (%.2f GiB), %d threads, median of %d runs in turns\n",
           n, bytes / 1073741824, threads, runs
    for (v in wall) w[v] = median(wall[v])
    line("cat", w["cat"], "")
    line("inspect", w["inspect"], sprintf("overCat=%.2f (target <= 2)", w["inspect"] / w["cat"]))
    line("inspect-1", w["inspect-1"], sprintf("overCat=%.2f", w["inspect-1"] / w["cat"]))
    split("query render serve", over, " ")
    split("1.3 1.35 1.2", target, " ")
    for (i = 1; i <= 3; i++) {
      v = over[i]
      line(v, w[v], sprintf("overInspect=%.2f (target <= %s)", w[v] / w["inspect"], target[i]))
      line(v "-1", w[v "-1"], sprintf("overInspect-1=%.2f", w[v "-1"] / w["inspect-1"]))
    }
    two = w["inspect"] + w["inspect-second"]
    line("compare", w["compare"], sprintf("overTwoInspects=%.2f (target <= 1.2)", w["compare"] / two))
    line("compare-1", w["compare-1"], "")
    split("json perfetto", formats, " ")
    for (i = 1; i <= 2; i++) {
      v = formats[i]; floor = w["inspect"] * 1.3 + w[v "-floor"]
      line(v "-floor", w[v "-floor"], "")
      line(v, w[v], sprintf("overInspectAndWrite=%.2f (target <= 1: 1.3 x inspect + write)",
                            w[v] / floor))
      line(v "-1", w[v "-1"], "")
    }
  }
  function line(v, s, extra) {
    printf "%-15s wall=%.3fs peakRss=%.1fMiB anon=%.1fMiB %s\n", v, s, rss[v] / 1024,
           anon[v] / 1024, extra
  }' "$log"
"$build/bench/profile/bench_profile_read" "$profile" "$runs"
