// The viewer page in a real browser: what a person sees and does on small fixture profiles.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileUrl, launchBrowser, renderBuilt, renderFixture, tempDir } from "./support.mjs";

const COMPUTE = [0xb0, 0x00, 0x20];
const EXCHANGE = [0x00, 0x6b, 0x3f];
const SYNCHRONIZATION = [0x8a, 0x65, 0x00];
const WHITE = [0xff, 0xff, 0xff];
const GREY = [0x9b, 0x9b, 0x9b];
const CURSOR = [0x00, 0x57, 0xff];
const NO_KIND = [0x73, 0x80, 0x8f];

let browser;
let pages;
let page;
let pageErrors;

// Profiles built here rather than written out: they hold hundreds of samples or tiles.
const built = {
  // Four tiles over 40 960 cycles; with the overview 1024 px wide, a column is 40 cycles.
  // Tile 1 computes in 10-cycle samples: back to back up to 8 000, then every other 10 cycles
  // up to 16 000. Tile 2 exchanges until 20 500 (half of the column 20 480-20 520), tile 3
  // synchronizes and tile 4 idles throughout.
  busy: () => ({
    clockHz: 0,
    tiles: [
      { physicalTile: 1, samples: [
        ...Array.from({ length: 800 }, (_, i) => ({ start: 10 * i, end: 10 * i + 10 })),
        ...Array.from({ length: 400 }, (_, i) => ({ start: 8000 + 20 * i, end: 8000 + 20 * i + 10 }))] },
      { physicalTile: 2, samples: [{ kind: "exchange", start: 0, end: 20500 }] },
      { physicalTile: 3, samples: [{ kind: "synchronization", start: 0, end: 40960 }] },
      { physicalTile: 4, samples: [{ kind: "idle", start: 0, end: 40960 }] },
    ],
  }),
  // An idle operation with a long name of wide letters (estimated at seven pixels a letter, far
  // wider than its bar), one level deeper than the exchange beside it (the idle step has a
  // kernel): right of its bar there is only blank canvas, where dark idle text would show.
  wide: () => ({
    clockHz: 0,
    tiles: [{ physicalTile: 0, samples: [
      { operation: "W".repeat(150), kind: "idle", kernel: "k", phase: 1, start: 0, end: 600 },
      { operation: "x", kind: "exchange", phase: 1, start: 600, end: 1000 }] }],
  }),
  // A 1 MHz clock and 5 000 cycles: five milliseconds.
  slow: () => ({
    clockHz: 1000000,
    tiles: [{ physicalTile: 0, samples: [{ operation: "run", start: 0, end: 5000 }] }],
  }),
  // No clock and 1 000 cycles.
  noclock: () => ({
    clockHz: 0,
    tiles: [{ physicalTile: 0, samples: [{ operation: "run", start: 0, end: 1000 }] }],
  }),
};
// `n` tiles numbered from 10, one sample each, compute and exchange in turn.
const ROW_CASES = [[1, 240], [7, 34], [100, 2], [240, 1], [300, 1]];
for (const [n] of ROW_CASES) {
  built["tiles" + n] = () => ({
    clockHz: 0,
    tiles: Array.from({ length: n }, (_, i) => ({
      physicalTile: 10 + i, samples: [{ kind: i % 2 ? "exchange" : "compute", start: 0, end: 100 }] })),
  });
}

before(async () => {
  const dir = tempDir();
  pages = { basic: renderFixture("basic", dir), empty: renderFixture("empty", dir) };
  for (const [name, profile] of Object.entries(built)) pages[name] = renderBuilt(name, profile(), dir);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens a rendered profile, optionally with a fragment (without "#") and a viewport width.
async function open(name, { hash = "", width } = {}) {
  page = await browser.context.newPage();
  if (width) await page.setViewportSize({ width, height: 1000 });
  pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(fileUrl(pages[name]) + (hash ? "#" + hash : ""));
  await waitForPage();
}

async function waitForPage() {
  await page.waitForFunction(() => typeof timings !== "undefined" && timings.firstRenderAt !== null);
}

async function closePage() {
  // ZOR_SCREENSHOTS=dir keeps a picture of every page as the test left it, to look at.
  if (process.env.ZOR_SCREENSHOTS) {
    await page.screenshot({ path: path.join(process.env.ZOR_SCREENSHOTS, Date.now() + ".png"), fullPage: true });
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
}

// Client coordinates of time `t` in the middle of timeline row `row` (or on the overview when
// row is null).
async function pointAt(canvasId, t, row) {
  return page.evaluate(([id, t, row]) => {
    const canvas = document.getElementById(id);
    const rect = canvas.getBoundingClientRect();
    const g = id === "timeline" ? timelineGeometry : { start: 0, end: fullEnd, width: canvas.width };
    const x = ((t - g.start) * g.width) / (g.end - g.start);
    return { x: rect.left + x + 0.5, y: rect.top + (row === null ? 48 : (row + 0.5) * timelineGeometry.rowHeight) };
  }, [canvasId, t, row]);
}

async function pixel(canvasId, x, y) {
  return page.evaluate(([id, x, y]) => {
    const d = document.getElementById(id).getContext("2d").getImageData(x, y, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [canvasId, x, y]);
}

// The colour drawn at time t in the middle of timeline row `row`.
async function timelineColour(t, row) {
  const [x, y] = await page.evaluate(([t, row]) => {
    const g = timelineGeometry;
    return [Math.floor(((t - g.start) * g.width) / (g.end - g.start)), Math.floor((row + 0.5) * g.rowHeight)];
  }, [t, row]);
  return pixel("timeline", x, y);
}

async function details() {
  return page.evaluate(() => Object.fromEntries(
    Array.from(document.querySelectorAll("#details .item"), (item) => [
      item.querySelector(".label").textContent, item.querySelector(".value").textContent])));
}

async function tooltipLines() {
  return page.evaluate(() => {
    const tip = document.getElementById("tooltip");
    return tip.hidden ? null : Array.from(tip.children, (line) => line.textContent);
  });
}

async function view() {
  return page.evaluate(() => [state.viewStart, state.viewEnd]);
}

// Centre of the flamegraph bar named `name` (the first one drawn).
async function flameBar(name) {
  return page.evaluate((name) => {
    const rect = document.getElementById("flame").getBoundingClientRect();
    const bar = flameBars.find((b) => b.node.name === name);
    if (!bar) return null;
    return { x: rect.left + bar.x + bar.w / 2, y: rect.top + bar.y + bar.h / 2, px: Math.floor(bar.x + bar.w / 2), py: bar.y + 10 };
  }, name);
}

async function flameNames() {
  return page.evaluate(() => flameBars.map((b) => b.node.name));
}

describe("page and statistics", () => {
  test("the header shows the statistics line and the hostile operation name is only text", async () => {
    await open("basic");
    assert.equal(await page.title(), "ZOR Profile");
    assert.equal(await page.textContent("#stats"), "3 tiles, 9 samples, 0 / 1 000 range, 1.33 GHz");
    assert.equal(await page.locator("#injected").count(), 0);
    assert.ok((await flameNames()).includes('</script><b id="injected">x</b>'));
    // Tile 2 is the second row once tiles are sorted; its counter wrapped after 208 cycles.
    // At 400 two samples overlap: the tooltip names the first in file order.
    for (const t of [250, 400]) {
      const p = await pointAt("timeline", t, 1);
      await page.mouse.move(p.x, p.y);
      assert.deepEqual(await tooltipLines(), [
        "tile 2", '</script><b id="injected">x</b>', "exchange phase 3 epoch 0", "range 208 / 608", ""]);
    }
    const p = await pointAt("timeline", 100, 2);
    await page.mouse.move(p.x, p.y);
    assert.deepEqual(await tooltipLines(), ["tile 3", "gemm", "compute phase 1 epoch 0", "range 0 / 400", "group: A"]);
    await page.mouse.move(p.x, p.y + 300);
    assert.equal(await tooltipLines(), null);
    await closePage();
  });

  test("an empty profile shows an empty range and no bars", async () => {
    await open("empty");
    assert.equal(await page.textContent("#stats"), "0 tiles, 0 samples, 0 / 1 range, clock unknown");
    assert.deepEqual(await flameNames(), []);
    assert.deepEqual(await pixel("flame", 100, 20), WHITE);
    const d = await details();
    assert.equal(d["Selected samples"], "0");
    assert.equal(d["Longest range"], "none");
    assert.equal(d["Longest owner"], "none");
    await closePage();
  });

  test("clocks and counts are formatted for people", async () => {
    await open("empty");
    const cases = [[1330000000, "1.33 GHz"], [850000000, "850.0 MHz"], [999, "999 Hz"], [0, "clock unknown"]];
    for (const [hz, text] of cases) assert.equal(await page.evaluate((hz) => formatClock(hz), hz), text);
    const counts = [[1234567, "1 234 567"], [999, "999"], [1000, "1 000"], [2.5, "3"], [0, "0"]];
    for (const [n, text] of counts) assert.equal(await page.evaluate((n) => formatCount(n), n), text);
    await closePage();
  });

  test("a narrow window stacks the header and shows the details in two columns", async () => {
    await open("basic");
    const columns = () => page.evaluate(() => [
      getComputedStyle(document.querySelector("header")).gridTemplateColumns.split(" ").length,
      getComputedStyle(document.getElementById("details")).gridTemplateColumns.split(" ").length]);
    assert.deepEqual(await columns(), [2, 5]);
    await page.setViewportSize({ width: 700, height: 1000 });
    assert.deepEqual(await columns(), [1, 2]);
    // The canvases keep their minimum widths and scroll inside their sections. They are sized
    // by the redraw that the resize schedules, so wait for that frame rather than racing it.
    await page.waitForFunction(() => document.getElementById("timeline").width === 1024 &&
                                     document.getElementById("flame").width === 960,
                               null, { timeout: 5000 });
    await closePage();
  });
});

describe("flamegraph", () => {
  beforeEach(() => open("basic"));

  test("tooltips, click to focus, right click to go up", async () => {
    const root = await flameBar("profile");
    assert.deepEqual(await pixel("flame", root.px, root.py), NO_KIND);
    await page.mouse.move(root.x, root.y);
    assert.deepEqual(await tooltipLines(), ["profile", "2 608 total", "100.00% shown"]);
    const compute = await flameBar("compute");
    await page.mouse.move(compute.x, compute.y);
    assert.deepEqual(await tooltipLines(), ["compute", "1 008 total", "38.65% shown", "compute"]);

    await page.mouse.click(compute.x, compute.y);
    assert.equal((await flameNames())[0], "compute");
    assert.equal((await details())["Selected samples"], "4");
    const focusedRoot = await flameBar("compute");
    assert.deepEqual(await pixel("flame", focusedRoot.px, focusedRoot.py), COMPUTE);

    // Clicking the root changes nothing.
    await page.mouse.click(focusedRoot.x, focusedRoot.y);
    assert.equal((await details())["Selected samples"], "4");

    const matmul = await flameBar("MatMul");
    await page.mouse.click(matmul.x, matmul.y);
    assert.equal((await details())["Selected samples"], "2");
    // With an operation focused, the metadata entries become the next level.
    assert.deepEqual(await flameNames(), ["MatMul", "group: A"]);

    // Right clicks anywhere on the flamegraph, here on its blank top strip.
    const top = await page.evaluate(() => document.getElementById("flame").getBoundingClientRect().top + 4);
    await page.mouse.click(matmul.x, top, { button: "right" });
    assert.equal((await flameNames())[0], "phase 1 epoch 0");
    assert.equal((await details())["Selected samples"], "3");
    for (const name of ["gemm", "compute", "profile"]) {
      await page.mouse.click(matmul.x, top, { button: "right" });
      assert.equal((await flameNames())[0], name);
    }
    await page.mouse.click(matmul.x, top, { button: "right" });
    assert.equal((await flameNames())[0], "profile");
    assert.equal((await details())["Selected samples"], "9");
    await closePage();
  });

  test("typing a search clears the focus and narrows by operation, case-insensitively", async () => {
    const exchange = await flameBar("exchange");
    await page.mouse.click(exchange.x, exchange.y);
    assert.equal((await details())["Selected samples"], "3");
    await page.fill("#search", "MatMul");
    assert.equal((await flameNames())[0], "profile");
    // fooMatMul matches too: both sides are compared lower-cased.
    assert.equal((await details())["Selected samples"], "3");
    assert.equal((await details())["Operations"], "2");
    await closePage();
  });
});

describe("timeline and overview", () => {
  beforeEach(() => open("basic"));

  test("kind colours, filters shown in grey, inactive compute as idle", async () => {
    // Rows: tile 1, tile 2, tile 3.
    assert.deepEqual(await timelineColour(100, 0), COMPUTE);
    assert.deepEqual(await timelineColour(500, 2), EXCHANGE);
    assert.deepEqual(await timelineColour(800, 2), SYNCHRONIZATION);
    assert.deepEqual(await timelineColour(950, 0), WHITE);

    await page.selectOption("#kind", "idle");
    assert.equal((await details())["Selected samples"], "1");
    assert.equal((await details())["Longest owner"], "tile 1 waitCompute");
    assert.deepEqual(await timelineColour(100, 0), GREY);

    await page.selectOption("#kind", "compute");
    assert.deepEqual(await timelineColour(500, 0), GREY);  // waitCompute is inactive: idle
    assert.deepEqual(await timelineColour(100, 0), COMPUTE);
    assert.equal((await details())["Selected samples"], "4");

    await page.selectOption("#kind", "all");
    await page.fill("#search", "send");
    assert.deepEqual(await timelineColour(100, 2), GREY);
    assert.deepEqual(await timelineColour(500, 2), EXCHANGE);

    // The overview ignores filters: at 100 every tile computes, a full-height compute column.
    const p = await pointAt("overview", 100, null);
    const x = Math.floor(p.x - (await page.evaluate(() => document.getElementById("overview").getBoundingClientRect().left)));
    assert.deepEqual(await pixel("overview", x, 10), COMPUTE);
    assert.deepEqual(await pixel("overview", x, 90), COMPUTE);
    // The window marker outlines the whole profile while nothing is zoomed.
    assert.deepEqual(await pixel("overview", x, 94), CURSOR);
    await closePage();
  });

  test("zoom buttons and keys, undo by right click, reset", async () => {
    assert.deepEqual(await view(), [0, 1000]);
    await page.click("#zoomOut");  // nothing visible changes, but the window is recorded once
    await page.click("#zoomOut");
    assert.deepEqual(await view(), [0, 1000]);
    await page.keyboard.press("+");
    assert.deepEqual(await view(), [130, 870]);
    await page.keyboard.press("=");
    assert.deepEqual(await view(), [226, 774]);
    const t = await pointAt("timeline", 500, 0);
    await page.mouse.click(t.x, t.y, { button: "right" });
    assert.deepEqual(await view(), [130, 870]);
    await page.mouse.click(t.x, t.y, { button: "right" });
    assert.deepEqual(await view(), [0, 1000]);
    await page.mouse.click(t.x, t.y, { button: "right" });
    assert.deepEqual(await view(), [0, 1000]);

    await page.click("#zoomIn");
    await page.keyboard.press("Escape");
    assert.deepEqual(await view(), [0, 1000]);
    await page.mouse.click(t.x, t.y, { button: "right" });
    assert.deepEqual(await view(), [130, 870]);  // the window shown before the reset

    // Keys typed into the search box are text, not zoom commands.
    await page.focus("#search");
    await page.keyboard.press("-");
    assert.deepEqual(await view(), [130, 870]);
    assert.equal(await page.inputValue("#search"), "-");
    await page.keyboard.press("0");
    assert.equal(await page.inputValue("#search"), "-0");
    await page.click("#reset");
    assert.equal(await page.inputValue("#search"), "");
    assert.deepEqual(await view(), [0, 1000]);

    // Zooming in keeps at least one cycle.
    for (let i = 0; i < 30; i++) await page.keyboard.press("+");
    const [s, e] = await view();
    assert.equal(e - s, 1);
    await closePage();
  });

  test("shift and the wheel zoom around the pointer; the plain wheel does not", async () => {
    const p = await pointAt("timeline", 250, 1);
    await page.mouse.move(p.x, p.y);
    await page.mouse.wheel(0, -100);
    assert.deepEqual(await view(), [0, 1000]);
    await page.keyboard.down("Shift");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Shift");
    const [s, e] = await view();
    assert.ok(Math.abs(e - s - 833) <= 1, `span ${e - s}`);
    assert.ok(Math.abs(s - 42) <= 1, `start ${s}`);
    await page.keyboard.down("Shift");
    await page.mouse.wheel(0, 100);
    await page.keyboard.up("Shift");
    const [s2, e2] = await view();
    assert.ok(s2 <= 1 && e2 >= 999, `${s2} ${e2}`);
    await closePage();
  });

  test("dragging zooms to the range and swallows the click; a short press is a click", async () => {
    const a = await pointAt("timeline", 200, 1);
    const b = await pointAt("timeline", 400, 1);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 5 });
    await page.mouse.up();
    const [s, e] = await view();
    assert.ok(Math.abs(s - 200) <= 1 && Math.abs(e - 400) <= 1, `${s} ${e}`);
    assert.equal((await details())["Offset"], undefined);
    // Zoomed in, ordered tiles are found by binary search; tile 2's samples overlap, and the
    // later one in file order is painted over the earlier.
    assert.deepEqual(await timelineColour(250, 2), COMPUTE);
    assert.deepEqual(await timelineColour(250, 0), COMPUTE);
    assert.deepEqual(await timelineColour(390, 0), WHITE);
    assert.deepEqual(await timelineColour(250, 1), EXCHANGE);
    assert.deepEqual(await timelineColour(380, 1), COMPUTE);

    // Less than 6 px of movement: a click that sets the time cursor.
    const c = await pointAt("timeline", 300, 1);
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x + 5, c.y);
    await page.mouse.up();
    assert.deepEqual(await view(), [s, e]);
    assert.ok((await details())["Offset"] !== undefined);

    // A drag that comes back to where it started zooms nothing and lets the click through,
    // which clears the cursor it lands on.
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x + 40, c.y, { steps: 3 });
    await page.mouse.move(c.x, c.y, { steps: 3 });
    await page.mouse.up();
    assert.deepEqual(await view(), [s, e]);
    assert.equal((await details())["Offset"], undefined);
    await closePage();
  });

  test("the time cursor lists what runs at that moment, whatever the filters", async () => {
    await page.selectOption("#kind", "compute");
    const p = await pointAt("timeline", 500, 0);
    await page.mouse.click(p.x, p.y);
    const d = await details();
    assert.ok(Math.abs(Number(d["Offset"]) - 500) <= 1, d["Offset"]);
    assert.equal(d["Active tiles"], "3");
    assert.equal(d["Active kinds"], "compute 0, exchange 2, synchronization 0, idle 1");
    assert.equal(d["Top kernels"], "none");
    assert.equal(d["Top metadata"], "active: false (1)");
    assert.deepEqual(
      await page.$$eval("#details button.link", (links) => links.map((l) => l.textContent)),
      ['</script><b id="injected">x</b> (1)', "send (1)", "waitCompute (1)"]);
    assert.deepEqual(await page.evaluate(() => Object.keys(Object.fromEntries(
      Array.from(document.querySelectorAll("#details .label"), (l) => [l.textContent, 1])))), [
      "Offset", "Active tiles", "Active kinds", "Top active ops", "Top kernels", "Top metadata",
      "Selected samples", "Selected total", "Operations", "Longest range", "Longest owner"]);
    const cx = await page.evaluate(() => Math.round(((state.time - timelineGeometry.start) * timelineGeometry.width) /
      (timelineGeometry.end - timelineGeometry.start)));
    assert.deepEqual(await pixel("timeline", cx, 1), CURSOR);

    // A link narrows the selection to that operation.
    await page.selectOption("#kind", "all");
    await page.click("#details button.link >> text=send (1)");
    assert.equal((await flameNames())[0], "send");
    assert.equal((await details())["Selected samples"], "2");

    // A click within the tolerance clears the cursor; a farther one moves it.
    const near = await pointAt("timeline", 501, 2);
    await page.mouse.click(near.x, near.y);
    assert.equal((await details())["Offset"], undefined);
    await page.mouse.click(near.x, near.y);
    const far = await pointAt("timeline", 700, 2);
    await page.mouse.click(far.x, far.y);
    assert.ok(Math.abs(Number((await details())["Offset"]) - 700) <= 1);

    // The overview sets the cursor too; a click below the plot clears it.
    const o = await pointAt("overview", 100, null);
    await page.mouse.click(o.x, o.y);
    const offset = Number((await details())["Offset"]);
    assert.ok(Math.abs(offset - 100) <= 1, String(offset));
    assert.equal((await details())["Active tiles"], "3");
    assert.equal((await details())["Top kernels"], "gemm (3)");
    await page.click("#details button.link >> text=gemm (3)");
    assert.equal((await flameNames())[0], "gemm");
    assert.equal((await details())["Selected samples"], "4");

    // A link keeps its focus as escaped JSON: the hostile name comes back unchanged.
    const h = await pointAt("timeline", 300, 1);
    await page.mouse.click(h.x, h.y);
    await page.click('#details button.link >> text=</script><b id="injected">x</b> (1)');
    assert.equal((await flameNames())[0], '</script><b id="injected">x</b>');
    assert.equal((await details())["Selected samples"], "1");
    assert.equal(await page.locator("#injected").count(), 0);
    await closePage();
  });
});

// ---------------------------------------------------------------------------------------------
// What a performance engineer needs beyond the basics: a true overview, rows one can point at,
// labels that stay in their bars, the cursor's figures worked out once, and the additions.

const KIND_OF_COLOUR = new Map([
  [COMPUTE.join(), "compute"], [EXCHANGE.join(), "exchange"], [SYNCHRONIZATION.join(), "synchronization"],
  [WHITE.join(), "white"],
]);

// The colour runs of overview column x from the bottom up, each as [name, top row], without the
// white at the top. Rows 93 to 95 and 0 to 2 hold the window marker's outline.
async function overviewStack(x) {
  const data = await page.evaluate((x) => Array.from(
    document.getElementById("overview").getContext("2d").getImageData(x, 0, 1, 96).data), x);
  const runs = [];
  for (let y = 92; y >= 3; y--) {
    const rgb = [data[4 * y], data[4 * y + 1], data[4 * y + 2]].join();
    const name = KIND_OF_COLOUR.get(rgb) || rgb;
    if (runs.length && runs[runs.length - 1][0] === name) runs[runs.length - 1][1] = y;
    else runs.push([name, y]);
  }
  if (runs.length && runs[runs.length - 1][0] === "white") runs.pop();
  return runs;
}

// The distinct colours of a rectangle of a canvas.
async function coloursIn(canvasId, x, y, w, h) {
  return page.evaluate(([id, x, y, w, h]) => {
    const d = document.getElementById(id).getContext("2d").getImageData(x, y, w, h).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add([d[i], d[i + 1], d[i + 2]].join());
    return Array.from(seen);
  }, [canvasId, x, y, w, h]);
}

// The visible drag box over a canvas, as client edges, or null.
async function dragBox(canvasId) {
  return page.evaluate((id) => {
    const box = document.getElementById(id).parentElement.querySelector(".dragbox");
    if (!box || box.hidden) return null;
    const r = box.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }, canvasId);
}

async function snapshot() {
  return {
    state: await page.evaluate(() => ({
      view: [state.viewStart, state.viewEnd], time: state.time, kind: document.getElementById("kind").value,
      search: document.getElementById("search").value, focus: state.focus,
    })),
    flame: await flameNames(),
    details: await details(),
  };
}

describe("overview strip", () => {
  test("stacks the average number of tiles busy with each kind, however short the samples", async () => {
    await open("busy", { width: 1000 });
    assert.deepEqual(await page.evaluate(() => [overviewCanvas.width, fullEnd]), [1024, 40960]);
    // Each busy tile is 94 / 4 = 23.5 px, rounded up; idle is white, at the top of the stack.
    const cases = [
      [100, [["compute", 24], ["exchange", 24], ["synchronization", 24]]],
      [300, [["compute", 12], ["exchange", 24], ["synchronization", 24]]],  // tile 1 busy half the time
      [512, [["exchange", 12], ["synchronization", 24]]],  // the exchange ends halfway through
      [700, [["synchronization", 24]]],
    ];
    for (const [x, heights] of cases) {
      let top = 95;
      const expected = heights.map(([name, h]) => [name, (top -= h)]);
      assert.deepEqual(await overviewStack(x), expected, `column ${x}`);
    }
    await closePage();
  });
});

describe("timeline rows", () => {
  test("few tiles share 240 px, many get 1 px rows, and pointing uses the row height", async () => {
    for (const [n, rowHeight] of ROW_CASES) {
      await open("tiles" + n);
      assert.deepEqual(await page.evaluate(() => [timelineCanvas.height, timelineGeometry.rowHeight]),
        [n * rowHeight, rowHeight], `${n} tiles`);
      const rect = await page.evaluate(() => {
        const r = document.getElementById("timeline").getBoundingClientRect();
        return { left: r.left, top: r.top };
      });
      for (const row of new Set([0, Math.floor(n / 2), n - 1])) {
        // The first and the last pixel line of the row belong to its tile.
        for (const y of new Set([row * rowHeight, row * rowHeight + rowHeight - 1])) {
          await page.mouse.move(rect.left + 30.5, rect.top + y + 0.5);
          assert.equal((await tooltipLines())?.[0], "tile " + (10 + row), `${n} tiles, y ${y}`);
          assert.deepEqual(await pixel("timeline", 30, y), row % 2 ? EXCHANGE : COMPUTE, `${n} tiles, y ${y}`);
        }
      }
      await closePage();
    }
  });
});

describe("flamegraph labels", () => {
  test("a name wider than its bar is clipped to the bar", async () => {
    await open("wide");
    const [width, bars] = await page.evaluate(() => [flameCanvas.width,
      flameBars.map((b) => ({ name: b.node.name, x: b.x, y: b.y, w: b.w }))]);
    const wide = bars.find((b) => b.name.startsWith("WWW"));
    assert.ok(wide.x + wide.w < width - 100 && !bars.some((b) => b.y === wide.y && b !== wide), JSON.stringify(bars));
    // The name is drawn in its own bar...
    const own = await coloursIn("flame", Math.ceil(wide.x) + 5, wide.y + 2, Math.floor(wide.w) - 8, 17);
    assert.ok(own.length > 1, own.join(" "));
    // ...and nothing of it beyond: the rest of the row, from the gap after the bar, stays blank.
    const from = Math.ceil(wide.x + wide.w);
    assert.deepEqual(await coloursIn("flame", from, wide.y + 1, width - from, 19), [WHITE.join()]);
    await closePage();
  });
});

describe("time cursor", () => {
  test("what is active at the cursor: sample edges, overlaps and filtered samples", async () => {
    // Set through the address, one page per time. Tiles 1 and 3 run in order; tile 2 overlaps.
    const cases = [
      [0, "3", "compute 3, exchange 0, synchronization 0, idle 0"],
      [300, "3", "compute 1, exchange 1, synchronization 0, idle 1"],  // one ends, one starts at 300
      [400, "4", "compute 1, exchange 2, synchronization 0, idle 1"],  // two samples of tile 2
      [900, "1", "compute 0, exchange 0, synchronization 1, idle 0"],
      [1000, "0", "compute 0, exchange 0, synchronization 0, idle 0"],
    ];
    for (const [t, tiles, kinds] of cases) {
      await open("basic", { hash: "kind=synchronization&time=" + t });
      const d = await details();
      assert.deepEqual([d["Offset"], d["Active tiles"], d["Active kinds"]], [formatted(t), tiles, kinds], `at ${t}`);
      await closePage();
    }
  });

  test("its details are worked out once per cursor position, not on every redraw", async () => {
    await open("basic");
    const scans = () => page.evaluate(() => timings.cursorScans);
    const before = await scans();
    const p = await pointAt("timeline", 300, 0);
    await page.mouse.click(p.x, p.y);
    assert.equal((await scans()) - before, 1);
    const shown = await details();
    // Zoom steps and filter changes redraw everything but the cursor's figures stay as they are.
    for (const key of ["+", "+", "-", "d"]) await page.keyboard.press(key);
    await page.selectOption("#kind", "idle");
    await page.fill("#search", "wait");
    assert.equal((await scans()) - before, 1);
    const now = await details();
    for (const label of ["Offset", "Active tiles", "Active kinds", "Top active ops", "Top kernels", "Top metadata"]) {
      assert.equal(now[label], shown[label], label);
    }
    assert.equal(now["Selected samples"], "1");
    // Moving the cursor works them out again.
    await page.evaluate(() => { state.time = 700; render(); });
    assert.equal((await scans()) - before, 2);
    assert.equal((await details())["Active tiles"], "2");
    await closePage();
  });
});

function formatted(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

describe("drag-zoom box", () => {
  test("shows the range a drag will zoom to while the button is down", async () => {
    await open("basic");
    for (const [id, row] of [["timeline", 1], ["overview", null]]) {
      const a = await pointAt(id, 200, row);
      const b = await pointAt(id, 400, row);
      const edges = await page.evaluate((id) => {
        const canvas = document.getElementById(id);
        const r = canvas.getBoundingClientRect();
        const x = (t) => r.left + (t * canvas.width) / fullEnd;
        return { left: x(200), right: x(400), top: r.top, bottom: r.bottom };
      }, id);
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(a.x + 5, a.y);  // not a drag yet
      assert.equal(await dragBox(id), null, id);
      await page.mouse.move(b.x, b.y, { steps: 5 });
      const box = await dragBox(id);
      assert.ok(box, id);
      for (const edge of ["left", "right", "top", "bottom"]) {
        assert.ok(Math.abs(box[edge] - edges[edge]) <= 1.5, `${id} ${edge}: ${box[edge]} against ${edges[edge]}`);
      }
      await page.mouse.up();
      assert.equal(await dragBox(id), null, id);
      const [s, e] = await view();
      assert.ok(Math.abs(s - 200) <= 1 && Math.abs(e - 400) <= 1, `${id}: ${s} ${e}`);
      await page.keyboard.press("0");
    }
    await closePage();
  });
});

describe("time axis", () => {
  // Checks the axis against the window: labels in `unit`, round steps, each tick where its value
  // falls, labels apart from each other and inside the axis.
  async function checkAxis(unit, cyclesPerUnit) {
    const a = await page.evaluate(() => {
      const axis = document.getElementById("axis").getBoundingClientRect();
      const canvas = document.getElementById("timeline").getBoundingClientRect();
      return {
        axis: { left: axis.left, right: axis.right, top: axis.top }, canvasBottom: canvas.bottom,
        width: document.getElementById("timeline").width,
        ticks: Array.from(document.querySelectorAll("#axis .tick"), (t) => t.getBoundingClientRect().left),
        labels: Array.from(document.querySelectorAll("#axis .tick-label"), (l) => {
          const r = l.getBoundingClientRect();
          return { text: l.textContent, left: r.left, right: r.right };
        }),
      };
    });
    const [start, end] = await view();
    assert.ok(a.axis.top >= a.canvasBottom - 0.5, "under the timeline");
    assert.ok(a.labels.length >= 2 && a.labels.length === a.ticks.length, JSON.stringify(a.labels));
    const values = a.labels.map(({ text }) => {
      assert.ok(text.endsWith(" " + unit), text);
      return Number(text.slice(0, -unit.length - 1).replace(/ /g, ""));
    });
    const step = values[1] - values[0];
    const mantissa = step / Math.pow(10, Math.floor(Math.log10(step) + 1e-9));
    assert.ok([1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-6), `step ${step}`);
    if (unit === "cycles") assert.ok(values.every(Number.isInteger), values.join());
    values.forEach((v, i) => {
      if (i > 0) assert.ok(Math.abs(v - values[i - 1] - step) < step * 1e-6, values.join());
      const x = a.axis.left + ((v * cyclesPerUnit - start) * a.width) / (end - start);
      assert.ok(Math.abs(a.ticks[i] - x) <= 1.01, `${a.labels[i].text} at ${a.ticks[i]}, expected ${x}`);
      assert.ok(a.labels[i].left >= a.axis.left - 0.5 && a.labels[i].right <= a.axis.right + 0.5, a.labels[i].text);
      if (i > 0) assert.ok(a.labels[i].left >= a.labels[i - 1].right, `${a.labels[i - 1].text} / ${a.labels[i].text}`);
    });
  }
  const windowLine = () => page.textContent("#window");

  test("microseconds from the clock, with the window's start, end and width", async () => {
    await open("basic");
    assert.equal(await windowLine(), "window 0.0000 / 0.7519 \u00b5s, width 0.7519 \u00b5s");
    await checkAxis("\u00b5s", 1330);
    for (const key of ["+", "+", "d"]) await page.keyboard.press(key);
    assert.deepEqual(await view(), [281, 829]);
    assert.equal(await windowLine(), "window 0.2113 / 0.6233 \u00b5s, width 0.4120 \u00b5s");
    await checkAxis("\u00b5s", 1330);
    await closePage();
  });

  test("milliseconds for a window of a millisecond or more, microseconds below", async () => {
    await open("slow");
    assert.equal(await windowLine(), "window 0.000 / 5.000 ms, width 5.000 ms");
    await checkAxis("ms", 1000);
    for (let i = 0; i < 6; i++) await page.keyboard.press("+");
    const [s, e] = await view();
    assert.ok(e - s < 1000, `${s} ${e}`);
    assert.match(await windowLine(), /^window [0-9 .]+ \/ [0-9 .]+ \u00b5s, width [0-9.]+ \u00b5s$/);
    await checkAxis("\u00b5s", 1);
    await closePage();
  });

  test("cycles when the clock is unknown, never split below one cycle", async () => {
    await open("noclock");
    assert.equal(await windowLine(), "window 0 / 1 000 cycles, width 1 000 cycles");
    await checkAxis("cycles", 1);
    for (let i = 0; i < 30; i++) await page.keyboard.press("+");
    const [s, e] = await view();
    assert.equal(e - s, 1);
    assert.equal(await windowLine(), `window ${s} / ${e} cycles, width 1 cycles`);
    await checkAxis("cycles", 1);
    await closePage();
  });
});

describe("legend", () => {
  test("names every kind colour in stacking order, idle outlined so that it shows", async () => {
    await open("basic");
    await page.selectOption("#kind", "idle");
    const entries = await page.$$eval("#legend span", (spans) => spans.map((span) => {
      const swatch = getComputedStyle(span.querySelector("i"));
      return [span.textContent.trim(), swatch.backgroundColor, swatch.borderTopStyle + " " + swatch.borderTopColor];
    }));
    const outline = "solid rgb(0, 0, 0)";
    assert.deepEqual(entries, [
      ["compute", "rgb(176, 0, 32)", outline], ["exchange", "rgb(0, 107, 63)", outline],
      ["synchronization", "rgb(138, 101, 0)", outline], ["idle", "rgb(255, 255, 255)", outline]]);
    const [legend, overview] = await page.evaluate(() => ["legend", "overview"].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height };
    }));
    assert.ok(legend.height > 0 && legend.bottom <= overview.top + 0.5, JSON.stringify([legend, overview]));
    await closePage();
  });
});

describe("keyboard panning", () => {
  test("arrows and a/d move the window by a tenth of its width and stop at either end", async () => {
    await open("basic");
    await page.keyboard.press("ArrowRight");  // the whole profile is shown: nowhere to go
    assert.deepEqual(await view(), [0, 1000]);
    await page.keyboard.press("+");
    await page.keyboard.press("+");
    assert.deepEqual(await view(), [226, 774]);
    const steps = [["ArrowRight", [281, 829]], ["d", [336, 884]], ["ArrowLeft", [281, 829]], ["a", [226, 774]],
      ["D", [281, 829]], ["A", [226, 774]]];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual(await view(), expected, key);
    }
    for (let i = 0; i < 10; i++) await page.keyboard.press("d");
    assert.deepEqual(await view(), [452, 1000]);
    for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await view(), [0, 548]);
    // Panning is not a zoom: undo goes back to the window before the last zoom.
    const t = await pointAt("timeline", 100, 0);
    await page.mouse.click(t.x, t.y, { button: "right" });
    assert.deepEqual(await view(), [130, 870]);
    // In the search box the letters are text.
    await page.focus("#search");
    await page.keyboard.press("d");
    assert.deepEqual(await view(), [130, 870]);
    assert.equal(await page.inputValue("#search"), "d");
    await closePage();
  });
});

describe("view in the address", () => {
  test("a reload or a copied link shows the same window, cursor, filters and focus", async () => {
    await open("basic");
    await page.keyboard.press("+");
    await page.selectOption("#kind", "exchange");
    await page.fill("#search", "se");
    const send = await flameBar("send");
    await page.mouse.click(send.x, send.y);
    const c = await pointAt("timeline", 600, 0);
    await page.mouse.click(c.x, c.y);
    const shown = await snapshot();
    assert.equal(shown.state.focus.operation, "send");
    assert.notEqual(shown.state.time, null);
    // The address follows once the view has settled.
    await page.waitForFunction(() => location.hash !== "" && location.hash.slice(1) === viewFragment());

    await page.reload();
    await waitForPage();
    assert.deepEqual(await snapshot(), shown);
    const url = page.url();
    await closePage();
    page = await browser.context.newPage();
    pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(url);
    await waitForPage();
    assert.deepEqual(await snapshot(), shown);

    // Reset is the start view again: nothing left in the address.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => location.href.indexOf("#") < 0);
    await closePage();
  });

  test("an edited address changes the view; a hostile focus stays text", async () => {
    await open("basic");
    const focus = JSON.stringify({ operation: '</script><b id="injected">x</b>' });
    await page.evaluate((hash) => { location.hash = hash; }, "window=100-300&focus=" + encodeURIComponent(focus));
    await page.waitForFunction(() => state.viewStart === 100);
    assert.deepEqual(await view(), [100, 300]);
    assert.equal((await flameNames())[0], '</script><b id="injected">x</b>');
    assert.equal((await details())["Selected samples"], "1");
    assert.equal(await page.locator("#injected").count(), 0);
    await closePage();
  });

  test("a fragment that does not make sense leaves that part of the view as it starts", async () => {
    const start = { view: [0, 1000], time: null, kind: "all", search: "", focus: null };
    const cases = [
      ["window=abc", {}], ["window=900-100", {}], ["window=5000-6000", {}], ["window=100-5000", { view: [100, 1000] }],
      ["time=-5", {}], ["time=1.5", {}], ["time=99999", {}], ["time=250", { time: 250 }],
      ["kind=bogus", {}], ["kind=idle", { kind: "idle" }],
      ["focus=%7Bnot%20json", {}], ["focus=%5B1%5D", {}], ["focus=%7B%22kind%22%3A%22bogus%22%7D", {}],
      ["focus=%7B%22phase%22%3A1%7D", {}], ["focus=%7B%22operation%22%3A5%7D", {}],
      ["focus=%7B%22evil%22%3A%22x%22%7D", {}],
      ["focus=%7B%22epoch%22%3A0%2C%22phase%22%3A1%2C%22kind%22%3A%22compute%22%7D",
        { focus: { kind: "compute", phase: 1, epoch: 0 } }],
      ["search=Mat%20Mul&junk", { search: "Mat Mul" }],
    ];
    for (const [hash, changed] of cases) {
      await open("basic", { hash });
      assert.deepEqual((await snapshot()).state, { ...start, ...changed }, hash);
      await closePage();
    }
  });
});

describe("a page whose data never loads", () => {
  // A page too large for the browser's engine runs none of its script: what it shows then is
  // the page as written. A data statement that does not parse stops the script the same way.
  test("says so and names profile-serve until the script has started", async () => {
    const dir = tempDir();
    const broken = path.join(dir, "broken.html");
    const text = fs.readFileSync(pages.basic, "utf8");
    const from = text.indexOf("const DATA = ") + "const DATA = ".length;
    fs.writeFileSync(broken, text.slice(0, from) + '{"clockHz":' + text.slice(text.indexOf(";\n", from)));
    const notice = () => page.evaluate(() => {
      const p = document.getElementById("notice");
      return p && p.checkVisibility() ? p.textContent : null;
    });

    page = await browser.context.newPage();
    pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error.message));
    await page.goto(fileUrl(broken));
    assert.match(await notice(), /could not be shown.*zor-cli profile-serve PROFILE/);
    assert.equal(pageErrors.length, 1);
    assert.equal(await page.evaluate(() => typeof render), "undefined");
    pageErrors = [];
    await closePage();

    await open("basic");
    assert.equal(await notice(), null);
    await closePage();
  });
});
