#!/usr/bin/env bash
# Profile reading: time per sample against a bare traversal of the same message, and memory
# per sample beyond the file (heap held by the report, and the peak RSS of profile-inspect).
set -euo pipefail
source "$(dirname "$0")/harness.bash"
build=${1:-build/release}
tiles=${TILES:-1472}
samples=${SAMPLES:-2000}
dir=$build/bench-data
mkdir -p "$dir"
profile=$(generated_profile "$tiles" "$samples")
"$build/bench/profile/bench_profile_read" "$profile" 5
bytes=$(stat -L -c %s "$profile")
rss_kb=$(peak_kb "$build/cli/zor-cli" profile-inspect "$profile")
n=$((tiles * samples))
awk -v rss="$rss_kb" -v bytes="$bytes" -v n="$n" 'BEGIN {
  printf "profile-inspect peakRss=%.1fMiB file=%.1fMiB beyondFileBytesPerSample=%.1f\n",
         rss/1024, bytes/1048576, (rss*1024 - bytes)/n }'
