// Times the viewer in headless Chromium: the first complete render after load and the redraw
// after each zoom step, both measured inside the page with performance.now().
//
//   node browser_timing.mjs page.html [zoom steps]      (LOAD_RUNS=3 page loads)
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core is installed once, for the browser tests.
const require = createRequire(path.join(here, "../../tests/browser/package.json"));
const { chromium } = require("playwright-core");

const [file, stepsArg] = process.argv.slice(2);
const steps = Number(stepsArg || 12);
const loadRuns = Number(process.env.LOAD_RUNS || 3);
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "zor-bench-"));
const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: process.env.ZOR_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1600, height: 1000 },
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--js-flags=--max-old-space-size=8192",
  ],
});
// The floor: a page that holds nothing but the same DATA statement, so the figure shows what
// the viewer adds on top of the browser reading the embedded data at all.
function writeFloorPage(html) {
  const text = fs.readFileSync(html, "latin1");
  const from = text.indexOf("const DATA = ");
  const to = text.indexOf(";\n", from);
  const floor = path.join(profileDir, "floor.html");
  fs.writeFileSync(floor, "<!DOCTYPE html><script>" + text.slice(from, to) +
    ";\nwindow.floorDoneAt = performance.now();</script>", "latin1");
  return floor;
}

async function floorRun(page, floor) {
  await page.goto("file://" + floor, { timeout: 120000 });
  await page.waitForFunction(() => window.floorDoneAt !== undefined, null, { timeout: 120000 });
  return page.evaluate(() => window.floorDoneAt);
}

async function viewerRun(page) {
  await page.goto("file://" + path.resolve(file), { timeout: 120000 });
  await page.waitForFunction(() => typeof timings !== "undefined" && timings.firstRenderAt !== null,
    null, { timeout: 120000 });
  return page.evaluate(() => ({
    at: timings.firstRenderAt, render: timings.lastRenderMs, data: timings.dataReadyAt,
    expanded: timings.expandedAt,
  }));
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const max = (v) => Math.max(...v);

try {
  const errors = [];
  const floor = writeFloorPage(file);
  const loads = [];
  const floors = [];
  let page;
  for (let run = 0; run < loadRuns; run++) {
    const floorPage = await context.newPage();
    floors.push(await floorRun(floorPage, floor));
    await floorPage.close();
    page = await context.newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    loads.push(await viewerRun(page));
    if (run + 1 < loadRuns) await page.close();
  }
  const first = loads[Math.floor(loads.length / 2)];
  // One zoom step as a person makes it (the "+" key), timed from the key's handler to the end of
  // the redraw, and to the next frame, when the new picture is on the screen.
  const zoom = [];
  const frame = [];
  for (let i = 0; i < steps; i++) {
    const key = i < steps / 2 ? "+" : "-";
    const t = await page.evaluate((key) => new Promise((resolve) => {
      const began = performance.now();
      document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      const drawn = performance.now();
      requestAnimationFrame(() => resolve([drawn - began, performance.now() - began]));
    }), key);
    zoom.push(t[0]);
    frame.push(t[1]);
  }
  const memory = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const firstRender = median(loads.map((l) => l.at));
  const floorMs = median(floors);
  console.log(
    `viewer firstRenderAfterLoadMs=${firstRender.toFixed(0)} dataStatementOnlyMs=${floorMs.toFixed(0)} ` +
    `overFloor=${(firstRender / floorMs).toFixed(2)} (runs=${loadRuns}; one run: dataReady=${first.data.toFixed(0)} ` +
    `expanded=${first.expanded.toFixed(0)} firstDraw=${first.render.toFixed(0)})`);
  console.log(
    `viewer zoomRedrawMs median=${median(zoom).toFixed(1)} max=${max(zoom).toFixed(1)} ` +
    `zoomToFrameMs median=${median(frame).toFixed(1)} max=${max(frame).toFixed(1)} ` +
    `jsHeapMiB=${(memory / 1048576).toFixed(0)}`);
  if (errors.length) {
    console.error("page errors:", errors.join("; "));
    process.exitCode = 1;
  }
} finally {
  await context.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}
