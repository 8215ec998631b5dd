// Times the viewer in headless Chromium: the first complete render after load against a page
// that only parses the same DATA statement, and the redraw after each zoom step with and without
// the time cursor set, all measured inside the page with performance.now(), in one run; then
// the page's memory against that of the DATA-only page.
//
//   node browser_timing.mjs page.html [zoom steps]      (LOAD_RUNS=5 page loads, ROUNDS=3 of paired steps)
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
const loadRuns = Number(process.env.LOAD_RUNS || 5);
const rounds = Number(process.env.ROUNDS || 3);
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

// The page's memory after a full collection, in bytes: the JavaScript heap and, apart, the
// backing stores of array buffers (where the viewer keeps its samples), which the heap figure
// leaves out.
async function pageMemory(page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const usage = await cdp.send("Runtime.getHeapUsage");
  await cdp.detach();
  const buffers = usage.backingStorageSize || 0;
  return { heap: usage.usedSize, buffers, total: usage.usedSize + buffers };
}

// One zoom step as a person makes it (the "+" or "-" key), timed from the key's handler to the
// end of the redraw, and to the next frame, when the new picture is on screen.
async function zoomStep(page, key) {
  return page.evaluate((key) => new Promise((resolve) => {
    const began = performance.now();
    document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    const drawn = performance.now();
    requestAnimationFrame(() => resolve({ redraw: drawn - began, frame: performance.now() - began }));
  }), key);
}

// A click in the middle of the timeline, as a person sets or clears the time cursor; zooming
// about a cursor there walks the same windows as zooming about the window's middle.
async function clickTimeline(page, expectCursor) {
  const p = await page.evaluate(() => {
    const r = timelineCanvas.getBoundingClientRect();
    return { x: r.left + timelineGeometry.width / 2, y: r.top + 0.5 };
  });
  await page.mouse.click(p.x, p.y);
  if ((await page.evaluate(() => state.time !== null)) !== expectCursor) {
    throw new Error(expectCursor ? "the click set no time cursor" : "the click kept the time cursor");
  }
}

// Zoom steps in pairs over the same windows, one without the cursor and one with the cursor set
// in the window's middle, the first of each pair undone (right click) before the second. Pairs
// taken side by side, in turns of which goes first, keep the load of a busy machine from
// favouring either.
async function pairedZoomSteps(page, steps, plain, cursor) {
  for (let i = 0; i < steps; i++) {
    const key = i < steps / 2 ? "+" : "-";
    if (i % 2 === 0) {
      plain.push(await zoomStep(page, key));
      await page.evaluate(() => undoZoom());
      await clickTimeline(page, true);
      cursor.push(await zoomStep(page, key));
      await clickTimeline(page, false);
    } else {
      await clickTimeline(page, true);
      cursor.push(await zoomStep(page, key));
      await page.evaluate(() => undoZoom());
      await clickTimeline(page, false);
      plain.push(await zoomStep(page, key));
    }
  }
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
  const plainSteps = [];
  const cursorSteps = [];
  for (let r = 0; r < rounds; r++) await pairedZoomSteps(page, steps, plainSteps, cursorSteps);
  const plain = { redraw: plainSteps.map((t) => t.redraw), frame: plainSteps.map((t) => t.frame) };
  const cursor = { redraw: cursorSteps.map((t) => t.redraw), frame: cursorSteps.map((t) => t.frame) };
  const pairRatio = median(cursorSteps.map((t, i) => t.redraw / plainSteps[i].redraw));
  const viewerMemory = await pageMemory(page);
  const floorPage = await context.newPage();
  await floorRun(floorPage, floor);
  const floorMemory = await pageMemory(floorPage);
  await floorPage.close();
  const firstRender = median(loads.map((l) => l.at));
  const floorMs = median(floors);
  const mib = (b) => (b / 1048576).toFixed(0);
  console.log(
    `viewer firstRenderAfterLoadMs=${firstRender.toFixed(0)} dataStatementOnlyMs=${floorMs.toFixed(0)} ` +
    `overFloor=${(firstRender / floorMs).toFixed(2)} medianPairRatio=${median(loads.map((l, i) => l.at / floors[i])).toFixed(2)} ` +
    `(target <= 1.15; runs=${loadRuns}, each a floor page then the viewer) ` +
    `pageWorkAfterDataMs median=${median(loads.map((l) => l.at - l.data)).toFixed(0)} ` +
    `(one run: dataReady=${first.data.toFixed(0)} expanded=${first.expanded.toFixed(0)} firstDraw=${first.render.toFixed(0)})`);
  console.log(
    `viewer zoomRedrawMs median=${median(plain.redraw).toFixed(1)} max=${max(plain.redraw).toFixed(1)} ` +
    `zoomToFrameMs median=${median(plain.frame).toFixed(1)} max=${max(plain.frame).toFixed(1)} (steps=${plain.redraw.length})`);
  console.log(
    `viewer zoomRedrawWithCursorMs median=${median(cursor.redraw).toFixed(1)} max=${max(cursor.redraw).toFixed(1)} ` +
    `zoomToFrameMs median=${median(cursor.frame).toFixed(1)} max=${max(cursor.frame).toFixed(1)} ` +
    `cursorOverPlain=${(median(cursor.redraw) / median(plain.redraw)).toFixed(2)} medianPairRatio=${pairRatio.toFixed(2)} ` +
    `(target <= 1.2; median target <= 100 ms)`);
  console.log(
    `viewer memoryMiB=${mib(viewerMemory.total)} (jsHeap=${mib(viewerMemory.heap)} arrayBuffers=${mib(viewerMemory.buffers)}) ` +
    `dataStatementOnlyMemoryMiB=${mib(floorMemory.total)} (jsHeap=${mib(floorMemory.heap)} ` +
    `arrayBuffers=${mib(floorMemory.buffers)}) overFloor=${(viewerMemory.total / floorMemory.total).toFixed(2)}`);
  if (errors.length) {
    console.error("page errors:", errors.join("; "));
    process.exitCode = 1;
  }
} finally {
  await context.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}
