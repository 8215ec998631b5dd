// The viewer page in a real browser: what a person sees and does on small fixture profiles.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileUrl, launchBrowser, renderFixture, tempDir } from "./support.mjs";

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

before(async () => {
  const dir = tempDir();
  pages = { basic: renderFixture("basic", dir), empty: renderFixture("empty", dir) };
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function open(name) {
  page = await browser.context.newPage();
  pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(fileUrl(pages[name]));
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

// Client coordinates of time `t` in timeline row `row` (or on the overview when row is null).
async function pointAt(canvasId, t, row) {
  return page.evaluate(([id, t, row]) => {
    const canvas = document.getElementById(id);
    const rect = canvas.getBoundingClientRect();
    const g = id === "timeline" ? timelineGeometry : { start: 0, end: fullEnd, width: canvas.width };
    const x = ((t - g.start) * g.width) / (g.end - g.start);
    return { x: rect.left + x + 0.5, y: rect.top + (row === null ? 48 : row + 0.5) };
  }, [canvasId, t, row]);
}

async function pixel(canvasId, x, y) {
  return page.evaluate(([id, x, y]) => {
    const d = document.getElementById(id).getContext("2d").getImageData(x, y, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [canvasId, x, y]);
}

// The colour drawn at time t in timeline row `row`.
async function timelineColour(t, row) {
  const x = await page.evaluate((t) => Math.floor(((t - timelineGeometry.start) * timelineGeometry.width) /
    (timelineGeometry.end - timelineGeometry.start)) , t);
  return pixel("timeline", x, row);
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
