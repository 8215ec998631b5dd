#!/usr/bin/env python3
"""A scripted viewer session against a running profile-serve: the requests the page makes when it
opens at WIDTH px, zooms ten times, pans, sets the cursor and hovers. Prints the server's own time
per request (its Server-Timing header) as median and p95, per route and over all, and the bytes."""
import http.client
import json
import statistics
import sys
import urllib.parse

url, width = sys.argv[1], int(sys.argv[2])
parts = urllib.parse.urlparse(url)
token = urllib.parse.parse_qs(parts.query)["token"][0]
conn = http.client.HTTPConnection(parts.hostname, parts.port)
times = {}
cpu = {}
sizes = {}


def get(path, **params):
    params["token"] = token
    conn.request("GET", path + "?" + urllib.parse.urlencode(params))
    response = conn.getresponse()
    body = response.read()
    if response.status != 200:
        raise SystemExit(f"{path} {params}: {response.status} {body[:200]!r}")
    timing = dict(part.strip().split(";dur=") for part in response.getheader("Server-Timing").split(","))
    times.setdefault(path, []).append(float(timing["app"]))
    cpu.setdefault(path, []).append(float(timing["cpu"]))
    sizes[path] = sizes.get(path, 0) + len(body)
    return body


get("/")
profile = json.loads(get("/api/profile"))
full_end = profile["fullEnd"]
rows = len(profile["tiles"])
get("/api/overview", width=width)


def window(start, end):
    get("/api/timeline", start=start, end=end, width=width, limit=262144)


start, end = 0, full_end
window(start, end)
# Ten zooms by 1.35 around the middle of the first third, a pan after every other one, the cursor
# set, and hovers over a few rows.
for i in range(10):
    span = max(1, round((end - start) / 1.35))
    centre = start + (end - start) // 3
    start = max(0, centre - span // 2)
    end = min(full_end, start + span)
    window(start, end)
    if i % 2:
        shift = (end - start) // 10
        start, end = min(start + shift, full_end - (end - start)), min(end + shift, full_end)
        window(start, end)
    cursor = (start + end) // 2
    get("/api/active", offset=cursor)
    for row in (0, rows // 2, rows - 1):
        get("/api/sample", row=row, offset=cursor)
# Reset to the whole profile again, and a second width (a window resized).
window(0, full_end)
get("/api/overview", width=width // 2)

def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]


# Wall time inside the server, and its processor time (the same on a busy machine).
for path, ts in sorted(times.items()):
    cs = cpu[path]
    print(f"profile-serve request={path} count={len(ts)} medianMs={statistics.median(ts):.2f} "
          f"p95Ms={p95(ts):.2f} cpuMedianMs={statistics.median(cs):.2f} cpuP95Ms={p95(cs):.2f} "
          f"bytes={sizes[path]}")
everything = [t for ts in times.values() for t in ts]
all_cpu = [t for ts in cpu.values() for t in ts]
print(f"profile-serve requests={len(everything)} width={width} medianMs={statistics.median(everything):.2f} "
      f"p95Ms={p95(everything):.2f} cpuMedianMs={statistics.median(all_cpu):.2f} "
      f"cpuP95Ms={p95(all_cpu):.2f} cpuMaxMs={max(all_cpu):.2f} (target <= 50 each)")
