#!/usr/bin/env bash
# Profile queries: how much profile-query (grouped by kernel, and by tile) adds to reading the
# same profile with profile-inspect. The commands run in turn in one run, after a warm-up; the
# medians of each are compared, and the peak RSS of each is shown. Then, in one process with the
# report in memory, what the queries and the HTML page cost beyond a bare pass over the samples.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-2000}
runs=${RUNS:-5}
dir=$build/bench-data
mkdir -p "$dir"
profile=$(generated_profile "$tiles" "$samples")
zor=$build/cli/zor-cli
log=$(mktemp)
trap 'rm -f "$log"' EXIT

variants=(inspect query query-tile)
args() {
  case $1 in
    inspect) cmd=(profile-inspect "$profile") ;;
    query) cmd=(profile-query "$profile") ;;
    query-tile) cmd=(profile-query "$profile" --group-by tile) ;;
  esac
}
for v in "${variants[@]}"; do args "$v"; "$zor" "${cmd[@]}" >/dev/null; done  # warm-up
for ((i = 0; i < runs; i++)); do
  for v in "${variants[@]}"; do
    args "$v"
    /usr/bin/time -a -o "$log" -f "$v %U %S %e %M" "$zor" "${cmd[@]}" >/dev/null
  done
done

awk -v n="$((tiles * samples))" -v runs="$runs" "$awk_median"'
  { cpu[$1] = cpu[$1] " " ($2 + $3); wall[$1] = wall[$1] " " $4
    if ($5 > rss[$1]) rss[$1] = $5 }
  END {
    printf "profile-query on %d samples, median of %d runs\n", n, runs
    c0 = median(cpu["inspect"]); w0 = median(wall["inspect"])
    printf "%-11s cpu=%.3fs wall=%.3fs peakRss=%.1fMiB\n", "inspect", c0, w0, rss["inspect"] / 1024
    split("query query-tile", names, " ")
    for (i = 1; i <= 2; i++) {
      v = names[i]; c = median(cpu[v]); w = median(wall[v])
      printf "%-11s cpu=%.3fs wall=%.3fs peakRss=%.1fMiB cpuRatio=%.2f wallRatio=%.2f\n",
             v, c, w, rss[v] / 1024, c / c0, w / w0
    }
  }' "$log"
"$build/bench/profile/bench_profile_consumers" "$profile" "$runs"
