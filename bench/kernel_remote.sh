#!/usr/bin/env bash
# The remote level of the kernel cache on a 1 MiB source, against a loopback redis-server this
# script starts: a remote hit (local cache empty) against a local hit, and a miss that stores
# against a miss without a remote; and the peak memory of a miss whose entry is over the
# remote's limit, with the remote against without. Medians of interleaved runs and their ratios; each run's
# preparation (emptying its local cache, emptying the server) is outside its time.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-30}
miss_rounds=${MISS_ROUNDS:-12}
cd "$(dirname "$0")/.."
zor=$build/cli/zor-cli
dir=$build/bench-data/kernel-remote
rm -rf "$dir"
mkdir -p "$dir"
dir=$(realpath "$dir")  # the server changes into it
source=$dir/big.kc
{
  printf '// @define kernel_main\n// @needs memcpy\n// @reloc 4\n'
  # Filler lines up to exactly 1 MiB.
  head -c $((1048576 - 52)) < <(yes '    acc = acc * 31 + data[i]; /* filler to make the source large */')
} >"$source"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --save '' --appendonly no \
  --logfile "$dir/redis.log" &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done

export NO_COLOR=1 ZOR_LOG=warn
remote=redis://127.0.0.1:$port
# The local entry of the local hit, and the remote entry of the remote hit.
ZOR_KERNEL_CACHE=$dir/local ZOR_KERNEL_CACHE_REMOTE=$remote \
  "$zor" kernel-compile "$source" --sdk examples/sdk >/dev/null
# A source whose entry is over the remote's 32 MiB limit: the store must find that from the
# files' sizes, not by reading and encoding the entry.
big=$dir/huge.kc
{
  printf '// @define kernel_main\n'
  head -c 44564480 < <(yes '    acc = acc * 31 + data[i]; /* filler to make the source large */')
} >"$big"
# A remote that failed would only cost warnings: make sure the hits below are remote hits.
check=$(ZOR_LOG=info ZOR_KERNEL_CACHE=$dir/check ZOR_KERNEL_CACHE_REMOTE=$remote \
  "$zor" kernel-compile "$source" --sdk examples/sdk)
if [[ $check != *"remote kernel cache hit"* ]]; then
  echo "kernel_remote: the remote does not serve hits; see $dir/redis.log" >&2
  exit 1
fi

/usr/bin/python3 - "$rounds" "$miss_rounds" "$zor" "$source" "$dir" "$remote" "$port" "$big" <<'PY'
import os, shutil, statistics, subprocess, sys, time
rounds, miss_rounds = int(sys.argv[1]), int(sys.argv[2])
zor, source, work, remote, port, big = sys.argv[3:]
devnull = os.open(os.devnull, os.O_WRONLY)
argv = [zor, "kernel-compile", source, "--sdk", "examples/sdk"]

def env(cache, with_remote):
    e = dict(os.environ, ZOR_KERNEL_CACHE=cache)
    e.pop("ZOR_KERNEL_CACHE_REMOTE", None)
    if with_remote:
        e["ZOR_KERNEL_CACHE_REMOTE"] = remote
    return e

def fresh(cache, flush=False):
    def prepare():
        shutil.rmtree(cache, ignore_errors=True)
        if flush:
            subprocess.run(["redis-cli", "-p", port, "FLUSHALL"], check=True,
                           stdout=subprocess.DEVNULL)
    return prepare

def once(prepare, e):
    prepare()
    start = time.perf_counter_ns()
    pid = os.posix_spawn(zor, argv, e, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("kernel-compile failed")
    return took

def measure(cases, n):
    for _, prepare, e in cases:  # warm-up
        once(prepare, e)
    times = [[] for _ in cases]
    for _ in range(n):  # interleaved, so drift hits all alike
        for i, (_, prepare, e) in enumerate(cases):
            times[i].append(once(prepare, e))
    return [statistics.median(t) / 1e6 for t in times]

nothing = lambda: None
local_hit, remote_hit = measure([
    ("local hit", nothing, env(f"{work}/local", False)),
    ("remote hit", fresh(f"{work}/empty"), env(f"{work}/empty", True)),
], rounds)
# The hit cases leave the entry in the server; a miss that stores needs it gone first.
miss, miss_store = measure([
    ("miss", fresh(f"{work}/miss"), env(f"{work}/miss", False)),
    ("miss storing", fresh(f"{work}/miss-store", flush=True), env(f"{work}/miss-store", True)),
], miss_rounds)
def peak_rss_kib(e):
    shutil.rmtree(e["ZOR_KERNEL_CACHE"], ignore_errors=True)
    pid = os.posix_spawn(zor, [zor, "kernel-compile", big, "--sdk", "examples/sdk"], e,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("kernel-compile failed")
    return usage.ru_maxrss

rss_alone = statistics.median(peak_rss_kib(env(f"{work}/big", False)) for _ in range(3))
rss_remote = statistics.median(peak_rss_kib(env(f"{work}/big", True)) for _ in range(3))
size = os.path.getsize(source)
print(f"kernel-compile source={size}B rounds={rounds} missRounds={miss_rounds}")
print(f"local hit medianMs={local_hit:.2f}")
print(f"remote hit (local cache empty) medianMs={remote_hit:.2f}")
print(f"miss without remote medianMs={miss:.2f}")
print(f"miss storing to the remote medianMs={miss_store:.2f}")
print(f"remoteHit/localHit={remote_hit / local_hit:.2f} (target <= 3)")
print(f"missStoring/miss={miss_store / miss:.3f} (target <= 1.05)")
print(f"over-limit miss source={os.path.getsize(big)}B peakRssKiB without remote={rss_alone:.0f} "
      f"with remote={rss_remote:.0f} ratio={rss_remote / rss_alone:.2f} (target <= 1.2)")
PY
