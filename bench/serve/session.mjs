// The served viewer in headless Chromium. The browser is open and waiting; the server is started
// here, and the page is opened the moment the server prints its url: the first paint (the
// flamegraph, the overview and the timeline all drawn once) is timed from that moment. Then a
// scripted session with the timeline WIDTH px wide: ten zooms, pans, hovers over the timeline,
// the time cursor, a kind filter, a search and a reset, each step waiting for the page's answers.
// Every request the page makes is timed by the server itself (its Server-Timing header: wall
// and processor time); median, p95 and max are printed per route and over all.
//
// With a BASELINE the server serves the comparison of the two (profile-serve --baseline) and
// the session also switches the comparison's modes.
//
//   node session.mjs ZOR_CLI PROFILE [WIDTH] [BASELINE]
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core is installed once, for the browser tests.
const require = createRequire(path.join(here, "../../tests/browser/package.json"));
const { chromium } = require("playwright-core");

const [zor, profile, widthArg, baseline] = process.argv.slice(2);
const width = Number(widthArg || 1600);
const nowMs = () => performance.timeOrigin + performance.now();

// The page's layout around the timeline (20 px padding each side, a 1 px border each side, and
// the canvas 2 px narrower than its wrapper): a viewport this much wider gives a canvas of
// `width` pixels. Checked below.
const layoutMargin = 44;
const browserDir = fs.mkdtempSync(path.join(os.tmpdir(), "zor-bench-"));
const context = await chromium.launchPersistentContext(browserDir, {
  executablePath: process.env.ZOR_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  viewport: { width: width + layoutMargin, height: 1000 },
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

function startServer() {
  const args = ["profile-serve", profile, ...(baseline ? ["--baseline", baseline] : [])];
  const child = spawn(zor, args, {
    env: { ...process.env, NO_COLOR: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  // The url comes on standard output, the log lines (the index's size among them) on standard
  // error, which is passed on as it comes.
  let out = "";
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
    process.stderr.write(chunk);
  });
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const url = /^url=(\S+)$/m.exec(out);
      if (url) resolve({ url: url[1], at: nowMs(), log: () => log });
    });
    child.on("exit", (code) => reject(new Error("profile-serve ended with " + code + ": " + out)));
  });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.on("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
  return { ready, stop };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const p95 = (v) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(0.95 * v.length))];
const fixed = (v) => v.toFixed(1);

let server = null;
try {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // Every answer with the server's own timing; `phase` tells the opening from the session.
  const answers = [];
  let phase = "open";
  page.on("response", (response) => {
    const serverTiming = response.headers()["server-timing"];
    if (!serverTiming) return;
    const dur = Object.fromEntries(serverTiming.split(",").map((part) => {
      const [name, value] = part.trim().split(";dur=");
      return [name, Number(value)];
    }));
    answers.push({
      phase, path: new URL(response.url()).pathname, app: dur.app, cpu: dur.cpu,
      bytes: Number(response.headers()["content-length"] || 0), status: response.status(),
    });
  });
  await page.goto("about:blank");

  server = startServer();
  const ready = await server.ready;
  await page.goto(ready.url, { waitUntil: "commit" });
  await page.waitForFunction(() => typeof timings !== "undefined" && timings.firstPaintAt !== null,
    null, { timeout: 120000, polling: 5 });
  // The page's own record of its requests until the first paint, in its own clock.
  const opened = await page.evaluate(() => ({
    origin: performance.timeOrigin, paint: timings.firstPaintAt, render: timings.firstRenderAt,
    overview: timings.overviewDrawnAt, timeline: timings.timelineDrawnAt,
    canvas: el("timeline").width,
    requests: [performance.getEntriesByType("navigation")[0],
      ...performance.getEntriesByType("resource")].map((e) => ({
      path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd,
    })),
  }));
  if (opened.canvas !== width) {
    throw new Error(`the timeline is ${opened.canvas} px wide, not ${width}: adjust layoutMargin`);
  }
  const sinceReady = (t) => opened.origin + t - ready.at;

  // One step of the session: the action, then every answer it asked for drawn and on screen
  // (two frames later), as a person looks before the next step; without the pause the browser
  // would still be painting the last answer on the machine's processors while the server works.
  const settle = async () => {
    await page.waitForFunction(() => timings.pending === 0, null, { polling: "raf" });
    await page.evaluate(() => new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  phase = "session";
  await settle();
  const box = await page.evaluate(() => {
    const r = el("timeline").getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
  const rows = await page.evaluate(() => tiles.length);
  const rowHeight = await page.evaluate(() => timelineGeometry.rowHeight);
  const rowY = (row) => box.y + (row + 0.5) * rowHeight;
  const modes = baseline ? ["profile", "baseline", "difference"] : [];
  for (let i = 0; i < 10; i++) {
    if (modes.length) {
      await page.selectOption("#compare", modes[i % 3]);
      await settle();
    }
    await page.keyboard.press("+");
    await settle();
    if (i % 2 === 1) {
      await page.keyboard.press(i % 4 === 1 ? "ArrowRight" : "ArrowLeft");
      await settle();
    }
    for (const [fx, row] of [[0.25, 0], [0.5, Math.floor(rows / 2)], [0.8, rows - 1]]) {
      await page.mouse.move(box.x + fx * box.width, rowY(row));
      await settle();
    }
    if (baseline) {
      // A baseline row, under the profile's.
      await page.mouse.move(box.x + 0.6 * box.width, box.y + box.height - rowHeight / 2);
      await settle();
    }
    if (i % 3 === 0) {
      // The time cursor: set here, cleared by the next click at the same place.
      await page.mouse.click(box.x + 0.4 * box.width, rowY(1));
      await settle();
    }
  }
  await page.selectOption("#kind", "compute");
  await settle();
  await page.fill("#search", "op");
  await settle();
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press("0");
  await settle();
  await page.mouse.move(box.x + 0.5 * box.width, rowY(0));
  await settle();

  for (const a of answers) {
    if (a.status !== 200) throw new Error(`${a.path} answered ${a.status}`);
  }
  const opening = answers.filter((a) => a.phase === "open");
  const paintAfterReady = sinceReady(opened.paint);
  console.log(
    `profile-serve firstPaintAfterReadyMs=${paintAfterReady.toFixed(0)} (target <= 1000) ` +
    `navigationAfterReadyMs=${sinceReady(0).toFixed(0)} flamegraphDrawnMs=${sinceReady(opened.render).toFixed(0)} ` +
    `overviewDrawnMs=${sinceReady(opened.overview).toFixed(0)} timelineDrawnMs=${sinceReady(opened.timeline).toFixed(0)}`);
  // Each request until the first paint: when the page asked, the server's time, when the page
  // had the whole answer; milliseconds after ready.
  console.log("profile-serve firstPaintRequests " + opened.requests.map((r) => {
    const served = opening.find((a) => a.path === r.path);
    return `${r.path}:asked=${sinceReady(r.start).toFixed(0)},server=${served ? fixed(served.app) : "?"},` +
      `answered=${sinceReady(r.end).toFixed(0)}`;
  }).join(" "));
  // Read once the session is over: the log line may come through its pipe after the url.
  const indexBytes = /index_bytes=(\d+)/.exec(ready.log());
  const samples = /samples=(\d+)/.exec(ready.log());
  if (indexBytes && samples) {
    const n = Number(samples[1]);
    console.log(`profile-serve indexBytes=${indexBytes[1]} indexBytesPerSample=${(Number(indexBytes[1]) / n).toFixed(3)} (bound 12)`);
  } else {
    console.log("profile-serve indexBytes missing: the server logged no index size before its url");
  }
  const byPath = new Map();
  for (const a of answers) {
    if (!byPath.has(a.path)) byPath.set(a.path, []);
    byPath.get(a.path).push(a);
  }
  for (const [route, list] of [...byPath].sort()) {
    const app = list.map((a) => a.app);
    const cpu = list.map((a) => a.cpu);
    console.log(`profile-serve request=${route} count=${list.length} medianMs=${fixed(median(app))} ` +
      `p95Ms=${fixed(p95(app))} maxMs=${fixed(Math.max(...app))} cpuMedianMs=${fixed(median(cpu))} ` +
      `cpuP95Ms=${fixed(p95(cpu))} bytes=${list.reduce((sum, a) => sum + a.bytes, 0)}`);
  }
  const app = answers.map((a) => a.app);
  const cpu = answers.map((a) => a.cpu);
  console.log(`profile-serve requests=${answers.length} width=${width} medianMs=${fixed(median(app))} ` +
    `p95Ms=${fixed(p95(app))} maxMs=${fixed(Math.max(...app))} cpuMedianMs=${fixed(median(cpu))} ` +
    `cpuP95Ms=${fixed(p95(cpu))} (target <= 50 each)`);
  const slowest = [...answers].sort((a, b) => b.app - a.app).slice(0, 5);
  console.log("profile-serve slowest " +
    slowest.map((a) => `${a.path}:${fixed(a.app)}ms(cpu ${fixed(a.cpu)}, ${a.phase})`).join(" "));
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
} finally {
  if (server) await server.stop();
  await context.close();
  fs.rmSync(browserDir, { recursive: true, force: true });
}
