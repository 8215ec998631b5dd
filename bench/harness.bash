# Sourced by the benchmark scripts (bench/*.sh): the timing, median and peak-memory helpers they
# share. Not a benchmark itself, hence not named *.sh.

# The time now in seconds, for scripts that time several commands back to back.
now() { date +%s.%N; }

# Wall seconds of one run of "$@", its output discarded.
seconds() {
  local t0=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}

# The median of the numbers given as arguments, or one per line on standard input.
median() {
  if (($#)); then printf '%s\n' "$@"; else cat; fi |
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Peak resident memory in KiB of one run of "$@", its output discarded.
peak_kb() { { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -n 1; }

# The same median for awk programs: median("3 1 2") is 2.
awk_median='
  function median(list,    a, i, j, m, t) {
    m = split(list, a, " ")
    for (i = 2; i <= m; i++)
      for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }'

# The generated profile of $1 tiles x $2 samples in $dir, made with $build's generator the first
# time; prints its path.
generated_profile() {
  local profile=$dir/profile-$1x$2.profile
  [ -s "$profile" ] || "$build/bench/profile/gen_profile" --tiles "$1" --samples "$2" --out "$profile" >&2
  echo "$profile"
}
