#!/usr/bin/env bash
# kernel-compile cache hit on a 1 MiB source, against the process floor (zor-cli --version) and
# against hashing the same bytes (sha256sum): medians of interleaved runs and their ratios.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-40}
cd "$(dirname "$0")/.."
zor=$build/cli/zor-cli
dir=$build/bench-data/kernel
rm -rf "$dir"
mkdir -p "$dir"
source=$dir/big.kc
{
  printf '// @define kernel_main\n// @needs memcpy\n// @reloc 4\n'
  # Filler lines up to exactly 1 MiB.
  head -c $((1048576 - 52)) < <(yes '    acc = acc * 31 + data[i]; /* filler to make the source large */')
} >"$source"
export ZOR_KERNEL_CACHE=$dir/cache NO_COLOR=1
"$zor" kernel-compile "$source" --sdk examples/sdk >/dev/null  # the miss that fills the cache

/usr/bin/python3 - "$rounds" "$(stat -c %s "$source")" \
  "$zor kernel-compile $source --sdk examples/sdk" "$zor --version" "sha256sum $source" <<'PY'
import os, statistics, sys, time
rounds, size = int(sys.argv[1]), int(sys.argv[2])
commands = [c.split() for c in sys.argv[3:]]
devnull = os.open(os.devnull, os.O_WRONLY)

def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0] if "/" in argv[0] else "/usr/bin/" + argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return time.perf_counter_ns() - start

for argv in commands:  # warm-up
    once(argv)
times = [[] for _ in commands]
for _ in range(rounds):  # interleaved, so drift hits all three alike
    for i, argv in enumerate(commands):
        times[i].append(once(argv))
hit, floor, digest = (statistics.median(t) / 1e6 for t in times)
print(f"kernel-compile hit source={size}B rounds={rounds} medianMs={hit:.2f}")
print(f"zor-cli --version medianMs={floor:.2f}")
print(f"sha256sum same bytes medianMs={digest:.2f}")
print(f"hit/version={hit / floor:.2f} hit/sha256sum={hit / digest:.2f} "
      f"hitMinusVersionMs={hit - floor:.2f}")
PY
