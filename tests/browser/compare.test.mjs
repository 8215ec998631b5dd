// The comparison page (profile-render --baseline, profile-serve --baseline) in a real browser:
// the difference flamegraph against the model on random pairs of profiles, the three modes,
// tooltip and details, the view in the address, both timelines, and the served page against
// the rendered one.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { encodeFixture, fileUrl, launchBrowser, profileText, serveProfile, tempDir, zorCli } from "./support.mjs";
import {
  KIND_COLOURS, comparisonData, compareWords, differenceColour, flameModel, layoutModel,
} from "./compare_model.mjs";

let browser;
let dir;

// A small, seeded generator: the same pairs on every run.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  return { int: (n) => Math.floor(next() * n), pick: (list) => list[Math.floor(next() * list.length)] };
}

// Two profiles that share most steps, each with steps of its own, one step that took no cycles
// in the baseline, and durations that grow, shrink or stay.
function randomPair(seed, { profileClock, baselineClock }) {
  const g = generator(seed);
  const kinds = ["compute", "exchange", "synchronization", "idle"];
  const shared = Array.from({ length: 10 }, (_, i) => ({
    kind: kinds[i % 4], kernel: i % 3 === 0 ? "" : "k" + (i % 4), operation: "op" + i, phase: i % 3, epoch: i % 2,
    metadata: i === 4 ? [["group", "g" + (i % 2)]] : undefined,
  }));
  const mine = (tag) => Array.from({ length: 3 }, (_, i) => ({
    kind: kinds[(i + 1) % 4], kernel: i === 0 ? tag + "-kernel" : "", operation: tag + "-op" + i, phase: 5 + i, epoch: 0,
  }));
  const zero = { kind: "compute", kernel: "zk", operation: "zero", phase: 9, epoch: 0 };
  const side = (own, scale, zeroLength, clockHz) => ({
    clockHz,
    tiles: Array.from({ length: 3 }, (_, t) => {
      let at = 1000 * t;
      const samples = [];
      for (let i = 0; i < 25; i++) {
        const step = g.int(5) === 0 ? g.pick(own) : g.pick(shared);
        const length = Math.max(1, Math.round((5 + g.int(200)) * scale(step)));
        samples.push({ ...step, start: at, end: at + length });
        at += length + g.int(3);
      }
      samples.push({ ...zero, start: at, end: at + zeroLength });
      return { physicalTile: 10 + t, samples };
    }),
  });
  const grow = { op1: 2.5, op2: 0.4, op5: 1.3 };
  return {
    baseline: side(mine("old"), () => 1, 0, baselineClock),
    profile: side(mine("new"), (step) => grow[step.operation] || 1, 40, profileClock),
  };
}

function writeProfile(name, profile) {
  const text = path.join(dir, name + ".txt");
  fs.writeFileSync(text, profileText(profile));
  return encodeFixture(text, path.join(dir, name + ".profile"));
}

function renderComparison(name, pair) {
  const baseline = writeProfile(name + "-baseline", pair.baseline);
  const profile = writeProfile(name + "-profile", pair.profile);
  const html = path.join(dir, name + ".html");
  execFileSync(zorCli, ["profile-render", profile, "--baseline", baseline, "-o", html], {
    env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", "ignore", "inherit"],
  });
  return { html, baseline, profile };
}

// A handmade pair: "grew" 100 -> 250 cycles, "same" 300 -> 400 (a tile more), "gone" only in the baseline,
// "new" only in the profile, "zero" 0 -> 40; the profile's second phase starts 500 cycles later.
const SMALL = {
  baseline: {
    clockHz: 1000000,
    tiles: [
      { physicalTile: 1, samples: [
        { operation: "same", start: 0, end: 300 },
        { operation: "grew", kind: "exchange", phase: 1, start: 300, end: 400 },
        { operation: "gone", kind: "synchronization", phase: 1, start: 400, end: 600 },
        { operation: "zero", phase: 2, start: 600, end: 600 }] },
    ],
  },
  profile: {
    clockHz: 1000000,
    tiles: [
      { physicalTile: 1, samples: [
        { operation: "same", start: 0, end: 300 },
        { operation: "grew", kind: "exchange", phase: 1, start: 800, end: 1050 },
        { operation: "new", kind: "idle", phase: 1, start: 1050, end: 1250 },
        { operation: "zero", phase: 2, start: 1250, end: 1290 }] },
      { physicalTile: 2, samples: [{ operation: "same", start: 0, end: 100 }] },
    ],
  },
};

let small;

before(async () => {
  dir = tempDir();
  small = renderComparison("small", SMALL);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(url, hash = "") {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(error.message));
  await page.goto(url + (hash ? "#" + hash : ""));
  await settle(page);
  return page;
}

async function settle(page) {
  await page.waitForFunction(() => typeof timings !== "undefined" && timings.firstRenderAt !== null &&
    timings.pending === 0, null, { polling: 10 });
}

async function closePage(page) {
  assert.deepEqual(page.errors, []);
  await page.close();
}

async function setMode(page, mode) {
  await page.selectOption("#compare", mode);
  await settle(page);
}

// The bars on the canvas: key (the frame's focus as JSON; "" for the root), depth and extent.
function drawnBars(page) {
  return page.evaluate(() => flameBars.map((b) => ({
    key: b.root ? "" : JSON.stringify(b.node.focus), depth: (b.y - 18) / 24, x: b.x, w: b.w,
    value: b.node.value, base: b.node.base,
  })));
}

async function flamePixel(page, x, y) {
  return page.evaluate(([x, y]) => Array.from(document.getElementById("flame").getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)), [x, y]);
}

async function tooltipLines(page) {
  return page.evaluate(() => {
    const tip = document.getElementById("tooltip");
    return tip.hidden ? null : Array.from(tip.children, (line) => line.textContent);
  });
}

async function details(page) {
  return page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#details .item"),
    (item) => [item.querySelector(".label").textContent, item.querySelector(".value").textContent])));
}

// Checks every drawn bar against the model's layout for the mode, and the colour inside every
// bar wide enough to hold a pixel away from its edges and its name.
async function assertFlameAsModelled(page, data, mode, label) {
  const width = await page.evaluate(() => flameCanvas.width);
  const root = flameModel(data.profile, data.baseline);
  const want = layoutModel(root, mode, width);
  const got = await drawnBars(page);
  assert.deepEqual(got.map((b) => [b.key, b.depth]), want.map((b) => [b.key, b.depth]), label + ": bars");
  for (let i = 0; i < want.length; i++) {
    assert.ok(Math.abs(got[i].x - want[i].x) < 1e-6 && Math.abs(got[i].w - Math.max(1, want[i].w - 1)) < 1e-6,
      `${label}: ${want[i].key} at ${got[i].x}+${got[i].w}, model ${want[i].x}+${want[i].w}`);
    assert.deepEqual([got[i].value, got[i].base], [want[i].node.value, want[i].node.base], label + ": " + want[i].key);
    if (want[i].w < 8) continue;
    const colour = mode === "difference" ? differenceColour(want[i].node)
      : want[i].depth === 0 ? [0x73, 0x80, 0x8f] : KIND_COLOURS[want[i].node.kind];
    const px = Math.floor(want[i].x + want[i].w / 2);
    assert.deepEqual(await flamePixel(page, px, 18 + want[i].depth * 24 + 2), colour, `${label}: colour of ${want[i].key}`);
  }
  return want;
}

describe("difference flamegraph", () => {
  test("lays out and colours every frame as the model of two random profiles says, in every mode", async () => {
    const cases = [
      { seed: 1, profileClock: 1000000000, baselineClock: 1000000000 },
      { seed: 2, profileClock: 1000000000, baselineClock: 1000000000 },
      { seed: 3, profileClock: 1500000000, baselineClock: 1000000000 },
      { seed: 4, profileClock: 0, baselineClock: 800000000 },
    ];
    for (const c of cases) {
      const rendered = renderComparison("random" + c.seed, randomPair(c.seed, c));
      const data = comparisonData(rendered.html);
      const page = await openPage(fileUrl(rendered.html));
      const label = "seed " + c.seed;
      assert.equal(await page.evaluate(() => compareSelect.value), "difference");
      const laid = await assertFlameAsModelled(page, data, "difference", label);
      // What the pair was made to hold is there: frames of one side only and a zero baseline.
      const nodes = laid.map((b) => b.node);
      assert.ok(nodes.some((n) => !n.inBase) && nodes.some((n) => !n.inProfile), label + ": one-sided frames");
      assert.ok(nodes.some((n) => n.inBase && n.inProfile && n.base === 0 && n.value > 0), label + ": zero baseline");
      for (const mode of ["profile", "baseline"]) {
        await setMode(page, mode);
        await assertFlameAsModelled(page, data, mode, label + " " + mode);
      }
      // Cycles compare whatever the clocks; milliseconds only with one known clock.
      const stats = await page.evaluate(() => document.getElementById("stats").textContent);
      const comparable = c.profileClock !== 0 && c.profileClock === c.baselineClock;
      assert.equal(stats.includes("times in milliseconds are not comparable"), c.profileClock !== c.baselineClock, stats);
      const windowText = await page.evaluate(() => document.getElementById("window").textContent);
      assert.equal(windowText.endsWith(" cycles"), !comparable, windowText);
      await closePage(page);
    }
  });

  test("the tooltip and the details panel give both values, the change and the ratio", async () => {
    const page = await openPage(fileUrl(small.html));
    const expected = {
      grew: ["workCycles=100->250", "workChange=+150", "workRatio=2.500"],
      gone: ["workCycles=200->0", "workChange=-200", "workRatio=baseline-only", "only in the baseline"],
      new: ["workCycles=0->200", "workChange=+200", "workRatio=profile-only", "only in the profile"],
      zero: ["workCycles=0->40", "workChange=+40", "workRatio=zero-baseline"],
      same: ["workCycles=300->400", "workChange=+100", "workRatio=1.333"],
    };
    for (const [name, words] of Object.entries(expected)) {
      const bar = await page.evaluate((name) => {
        const rect = flameCanvas.getBoundingClientRect();
        const b = flameBars.find((bar) => bar.node.name === name);
        return { x: rect.left + b.x + b.w / 2, y: rect.top + b.y + b.h / 2 };
      }, name);
      await page.mouse.move(bar.x, bar.y);
      const lines = await tooltipLines(page);
      assert.equal(lines[0], name);
      assert.deepEqual(lines.slice(3, 3 + words.length), words, name);
      // Focused on the frame, the panel compares the selection, which is that frame.
      await page.mouse.click(bar.x, bar.y);
      await settle(page);
      const d = await details(page);
      const [before, after] = words[0].slice("workCycles=".length).split("->");
      assert.equal(d["Compared"], words.slice(0, 3).join(" "), name);
      assert.equal(d["Baseline total"], before, name);
      assert.equal(d["Selected total"], after, name);
      await page.evaluate(() => focusFlame(null));
      await settle(page);
    }
    // A baseline-only frame is drawn in the baseline and difference modes, not in the profile's.
    const names = async () => page.evaluate(() => flameBars.map((b) => b.node.name));
    assert.ok((await names()).includes("gone"));
    await setMode(page, "profile");
    assert.ok(!(await names()).includes("gone") && (await names()).includes("new"));
    await setMode(page, "baseline");
    assert.ok((await names()).includes("gone") && !(await names()).includes("new"));
    // The legend shows the scale in the difference mode only.
    assert.equal(await page.evaluate(() => document.getElementById("diffLegend").hidden), true);
    await setMode(page, "difference");
    assert.equal(await page.evaluate(() => document.getElementById("diffLegend").hidden), false);
    await closePage(page);
  });

  test("filters, search and focus select both runs at once", async () => {
    const data = comparisonData(small.html);
    const page = await openPage(fileUrl(small.html));
    const cases = [
      { kind: "exchange", search: "", focus: null },
      { kind: "all", search: "ZER", focus: null },
      { kind: "all", search: "", focus: { kind: "synchronization" } },
      { kind: "all", search: "", focus: { kind: "compute", phase: 0, epoch: 0 } },
    ];
    for (const c of cases) {
      await page.selectOption("#kind", c.kind);
      await page.fill("#search", c.search);
      await page.evaluate((focus) => focusFlame(focus), c.focus);
      await settle(page);
      const root = flameModel(data.profile, data.baseline, { ...c, search: c.search.toLowerCase() });
      const d = await details(page);
      const label = JSON.stringify(c);
      assert.equal(d["Baseline total"], String(root.base), label);
      assert.equal(d["Selected total"], String(root.value), label);
      const want = layoutModel(root, "difference", await page.evaluate(() => flameCanvas.width));
      assert.deepEqual((await drawnBars(page)).map((b) => b.key).slice(1), want.map((b) => b.key).slice(1), label);
    }
    await closePage(page);
  });

  test("the address keeps the mode: a reload or a link shows the same one", async () => {
    const page = await openPage(fileUrl(small.html), "compare=baseline");
    assert.equal(await page.evaluate(() => compareSelect.value), "baseline");
    assert.equal(await page.evaluate(() => state.compare), "baseline");
    await setMode(page, "profile");
    await page.waitForFunction(() => location.hash === "#compare=profile");
    await page.reload();
    await settle(page);
    assert.equal(await page.evaluate(() => compareSelect.value), "profile");
    // The default mode writes nothing; an unknown one starts with the default.
    await setMode(page, "difference");
    await page.waitForFunction(() => location.hash === "");
    await page.goto(fileUrl(small.html) + "#compare=sideways");
    await settle(page);
    assert.equal(await page.evaluate(() => compareSelect.value), "difference");
    await closePage(page);
  });
});

describe("comparison timeline", () => {
  test("the baseline's tiles lie under the profile's on one axis, a later phase shifted", async () => {
    const page = await openPage(fileUrl(small.html));
    const g = await page.evaluate(() => ({ ...timelineGeometry, rows: null, baseRows: null }));
    // One axis for both runs: the longer one's end.
    assert.equal(g.end, 1290);
    const colourAt = (t, y) => page.evaluate(([t, y]) => {
      const g = timelineGeometry;
      const x = Math.floor(((t - g.start) * g.width) / (g.end - g.start));
      return Array.from(timelineCanvas.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
    }, [t, y]);
    const profileRow = Math.floor(0.5 * g.rowHeight);  // tile 1 of the profile
    const baselineRow = g.baseTop + Math.floor(0.5 * g.rowHeight);  // tile 1 of the baseline
    // "grew" exchanges from 800 in the profile, from 300 in the baseline.
    assert.deepEqual(await colourAt(850, profileRow), KIND_COLOURS.exchange);
    assert.deepEqual(await colourAt(350, baselineRow), KIND_COLOURS.exchange);
    assert.deepEqual(await colourAt(350, profileRow), [0xff, 0xff, 0xff]);
    // The line between the runs.
    assert.deepEqual(await colourAt(640, g.baseTop - 3), [0, 0, 0]);
    // The tooltip says which run a sample is from.
    const point = await page.evaluate(([y]) => {
      const rect = timelineCanvas.getBoundingClientRect();
      const g = timelineGeometry;
      return { x: rect.left + ((450 - g.start) * g.width) / (g.end - g.start) + 0.5, y: rect.top + y + 0.5 };
    }, [baselineRow]);
    await page.mouse.move(point.x, point.y);
    assert.deepEqual(await tooltipLines(page), ["tile 1 (baseline)", "gone", "synchronization phase 1 epoch 0", "range 400 / 600", ""]);
    // At the cursor the panel counts what runs in either run at that offset from its start.
    await page.evaluate(() => { state.time = 350; render(); });
    const d = await details(page);
    assert.equal(d["Active tiles"], "0");
    assert.equal(d["Baseline active tiles"], "1");
    // The overview stacks both runs, the baseline's strip under the profile's.
    const overview = await page.evaluate(() => {
      const ctx = overviewCanvas.getContext("2d");
      const x = Math.floor((350 * overviewCanvas.width) / fullEnd);
      // Above the window's outline, which runs along the bottom of the baseline's strip.
      return [overviewCanvas.height, Array.from(ctx.getImageData(x, 90, 1, 1).data.slice(0, 3)),
        Array.from(ctx.getImageData(x, 97 + 90, 1, 1).data.slice(0, 3))];
    });
    assert.equal(overview[0], 97 + 96);
    assert.deepEqual(overview[2], KIND_COLOURS.exchange);
    assert.notDeepEqual(overview[1], KIND_COLOURS.exchange);
    await closePage(page);
  });
});

async function look(page) {
  return page.evaluate(() => {
    const pixels = (id) => {
      const canvas = document.getElementById(id);
      return Array.from(canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data).join(",");
    };
    return {
      flame: pixels("flame"), timeline: pixels("timeline"), stats: document.getElementById("stats").textContent,
      details: document.getElementById("details").innerHTML, fragment: viewFragment(),
    };
  });
}

describe("served comparison", () => {
  test("draws what the rendered page draws, in every mode, zoomed and filtered", async () => {
    const pair = renderComparison("served", randomPair(7, { profileClock: 1000000, baselineClock: 1000000 }));
    const server = await serveProfile(pair.profile, "--baseline", pair.baseline);
    const pages = [await openPage(fileUrl(pair.html)), await openPage(server.url)];
    const steps = [
      async (page) => setMode(page, "difference"),
      async (page) => setMode(page, "baseline"),
      async (page) => { await page.keyboard.press("+"); await settle(page); },
      async (page) => { await page.selectOption("#kind", "compute"); await settle(page); },
      async (page) => { await page.evaluate(() => { state.time = Math.floor(fullEnd / 3); render(); }); await settle(page); },
      async (page) => setMode(page, "profile"),
    ];
    for (const [i, step] of steps.entries()) {
      const seen = [];
      for (const page of pages) {
        await step(page);
        seen.push(await look(page));
      }
      for (const key of Object.keys(seen[0])) assert.equal(seen[1][key], seen[0][key], `step ${i}: ${key}`);
    }
    // The server's answers name their side.
    const sides = await pages[1].evaluate(async () => {
      const token = new URLSearchParams(location.search).get("token");
      const answers = await Promise.all(["/api/profile", "/api/baseline/profile", "/api/baseline/overview?width=8&"]
        .map((route) => fetch(route + (route.includes("?") ? "" : "?") + "token=" + token)));
      return Promise.all(answers.map(async (a) => [a.headers.get("x-profile-side"),
        a.headers.get("content-type").startsWith("application/json") ? (await a.json()).side : null]));
    });
    assert.deepEqual(sides, [["profile", "profile"], ["baseline", "baseline"], ["baseline", null]]);
    for (const page of pages) await closePage(page);
    assert.equal(await server.close(), 0);
  });

  test("summaries of a window longer than the shorter run fill only its part of the axis", async () => {
    const server = await serveProfile(small.profile, "--baseline", small.baseline);
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error.message));
    // Every window summarised, however few its samples.
    await page.route("**/api/**timeline?**", (route) => {
      const changed = new URL(route.request().url());
      changed.searchParams.set("limit", "0");
      route.continue({ url: changed.toString() });
    });
    await page.goto(server.url);
    await settle(page);
    const colourAt = (t, row) => page.evaluate(([t, row]) => {
      const g = timelineGeometry;
      const x = Math.floor(((t - g.start) * g.width) / (g.end - g.start));
      const y = g.baseTop + Math.floor((row + 0.5) * g.rowHeight);
      return Array.from(timelineCanvas.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
    }, [t, row]);
    assert.ok(await page.evaluate(() => timelineGeometry.baseTops !== null));
    // The baseline (600 cycles) on the axis of the profile (1290): "grew" exchanges from 300 to
    // 400, "gone" synchronizes from 400 to 600, nothing after.
    assert.deepEqual(await colourAt(350, 0), KIND_COLOURS.exchange);
    assert.deepEqual(await colourAt(500, 0), KIND_COLOURS.synchronization);
    assert.deepEqual(await colourAt(700, 0), [0xff, 0xff, 0xff]);
    assert.deepEqual(await colourAt(1200, 0), [0xff, 0xff, 0xff]);
    await closePage(page);
    assert.equal(await server.close(), 0);
  });
});
