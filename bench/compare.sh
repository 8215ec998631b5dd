#!/usr/bin/env bash
# Profile comparison: profile-compare of two generated profiles (different seeds, so every
# group changes) against profile-query on each of them, in one run, after a warm-up. The two
# reads of a comparison run on two threads, so its wall time should stay near that of one
# query (target: at most 1.3 times that of profile-query on the first profile), and its peak
# memory at most the sum of the two queries' peaks.
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-2000}
runs=${RUNS:-5}
dir=$build/bench-data
mkdir -p "$dir"
first=$dir/profile-${tiles}x${samples}.profile
second=$dir/profile-${tiles}x${samples}-seed2.profile
gen=$build/bench/profile/gen_profile
[ -s "$first" ] || "$gen" --tiles "$tiles" --samples "$samples" --out "$first"
[ -s "$second" ] || "$gen" --tiles "$tiles" --samples "$samples" --seed 2 --out "$second"
zor=$build/cli/zor-cli
log=$(mktemp)
trap 'rm -f "$log"' EXIT

variants=(query-first query-second compare)
args() {
  case $1 in
    query-first) cmd=(profile-query "$first") ;;
    query-second) cmd=(profile-query "$second") ;;
    compare) cmd=(profile-compare "$first" "$second") ;;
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
  { cpu[$1] = cpu[$1] " " ($2 + $3); wall[$1] = wall[$1] " " $4; rss[$1] = rss[$1] " " $5 }
  END {
    printf "profile-compare of two profiles of %d samples each, median of %d runs\n", n, runs
    split("query-first query-second compare", names, " ")
    for (i = 1; i <= 3; i++) {
      v = names[i]; c[v] = median(cpu[v]); w[v] = median(wall[v]); r[v] = median(rss[v])
      printf "%-12s cpu=%.3fs wall=%.3fs peakRss=%.1fMiB\n", v, c[v], w[v], r[v] / 1024
    }
    sum = r["query-first"] + r["query-second"]
    printf "compare/query-first: wallRatio=%.2f (target <= 1.30) cpuRatio=%.2f\n",
           w["compare"] / w["query-first"], c["compare"] / c["query-first"]
    printf "compare peakRss=%.1fMiB vs sum of the two queries %.1fMiB: ratio=%.2f (target <= 1.00)\n",
           r["compare"] / 1024, sum / 1024, r["compare"] / sum
  }' "$log"
