// The page profile-serve serves against the page profile-render writes, for the same profile:
// the same pictures, texts and tooltips after the same actions; and the server's answers against
// the brute-force model.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  encodeFixture, fileUrl, launchBrowser, profileText, renderProfile, serveProfile, tempDir,
} from "./support.mjs";
import { Model, pageData, timelineWords } from "./model.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

// Small profiles with what makes tiles awkward: overlapping samples, a counter wrap, a sample of
// no duration, a tile of one sample, a tile of none, two tiles of one number.
const built = {
  mixed: () => ({
    clockHz: 850000000,
    tiles: [
      { physicalTile: 7, samples: Array.from({ length: 120 }, (_, i) => ({
        kind: ["compute", "exchange", "synchronization", "idle"][i % 4],
        operation: ["MatMul", "send", "barrier", "wait"][i % 4] + (i % 3),
        kernel: i % 4 === 0 ? "gemm" + (i % 2) : undefined,
        phase: i % 5, epoch: i % 2,
        metadata: i % 7 === 0 ? [["group", "g" + (i % 3)], ["active", i % 14 === 0 ? "false" : "true"]] : undefined,
        start: 1000 + 37 * i, end: 1000 + 37 * i + 30 + (i % 5) })) },
      // Overlapping: a long sample under short ones, later in file order than some of them.
      { physicalTile: 2, samples: [
        { operation: "short a", start: 100, end: 400 },
        { operation: "long", kind: "exchange", start: 50, end: 3000 },
        { operation: "short b", kind: "synchronization", start: 500, end: 900 },
        { operation: "zero", start: 1200, end: 1200 },
        { operation: "after", kind: "idle", start: 2900, end: 4100 }] },
      // The counter wraps after the first sample.
      { physicalTile: 3, samples: [
        { operation: "before wrap", start: 4294967000, end: 4294967200 },
        { operation: "after wrap", kind: "exchange", start: 100, end: 2100 }] },
      { physicalTile: 5, samples: [{ operation: "alone", kind: "synchronization", start: 9, end: 4009 }] },
      { physicalTile: 9, samples: [] },
      { physicalTile: 3, samples: [{ operation: "twin", start: 0, end: 800 }] },
    ],
  }),
  // Enough samples that a zoomed-out window holds many per pixel column: for the summaries.
  dense: () => ({
    clockHz: 1330000000,
    tiles: Array.from({ length: 24 }, (_, t) => ({
      physicalTile: 100 - t,
      samples: Array.from({ length: 400 }, (_, i) => ({
        kind: ["compute", "exchange", "synchronization", "idle"][(i + t) % 4],
        operation: "op" + ((i * 7 + t) % 11),
        phase: i % 3,
        start: 13 * i + (t % 5), end: 13 * i + (t % 5) + 5 + ((i + t) % 9) })),
    })),
  }),
};

let browser;
const served = {};
const servedProfiles = {};
const rendered = {};
const models = {};

before(async () => {
  const dir = tempDir();
  const profiles = {};
  for (const name of ["basic", "empty"]) {
    profiles[name] = encodeFixture(path.join(here, "fixtures", name + ".txt"), path.join(dir, name + ".profile"));
  }
  for (const [name, make] of Object.entries(built)) {
    fs.writeFileSync(path.join(dir, name + ".txt"), profileText(make()));
    profiles[name] = encodeFixture(path.join(dir, name + ".txt"), path.join(dir, name + ".profile"));
  }
  Object.assign(servedProfiles, profiles);
  for (const [name, profile] of Object.entries(profiles)) {
    rendered[name] = renderProfile(profile, path.join(dir, name + ".html"));
    models[name] = new Model(pageData(rendered[name]));
    served[name] = await serveProfile(profile);
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const server of Object.values(served)) assert.equal(await server.close(), 0);
});

// Polled on a timer: of two pages open side by side one is in the background, where animation
// frames (the default polling) hardly come.
async function settle(page) {
  await page.waitForFunction(() => typeof timings !== "undefined" && timings.firstRenderAt !== null &&
    timings.pending === 0, null, { polling: 10 });
}

// Opens the rendered and the served page of one profile side by side. `limit` makes the served
// page ask for summaries above that many samples in the window instead of its own threshold.
async function openPair(name, { limit } = {}) {
  const pair = [];
  for (const url of [fileUrl(rendered[name]), served[name].url]) {
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error.message));
    if (limit !== undefined) {
      await page.route("**/api/timeline?**", (route) => {
        const changed = new URL(route.request().url());
        changed.searchParams.set("limit", String(limit));
        route.continue({ url: changed.toString() });
      });
    }
    await page.goto(url);
    await settle(page);
    pair.push(page);
  }
  return pair;
}

async function closePair(pair) {
  for (const page of pair) {
    assert.deepEqual(page.errors, []);
    await page.close();
  }
}

// Everything one sees: the three canvases' pixels, the header's, window's, axis's and details'
// texts, the view in the address, and what the served page's notice left behind.
function snapshot(page) {
  return page.evaluate(() => {
    const pixels = (id) => {
      const canvas = document.getElementById(id);
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let text = "";
      for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
      return { width: canvas.width, height: canvas.height, data: btoa(text) };
    };
    const html = (id) => document.getElementById(id).innerHTML;
    return {
      flame: pixels("flame"), overview: pixels("overview"), timeline: pixels("timeline"),
      stats: html("stats"), window: html("window"), axis: html("axis"), details: html("details"),
      fragment: viewFragment(), notice: document.getElementById("notice") !== null,
    };
  });
}

// The pixels that differ between two canvases of one size, as a count and the first few.
function pixelDifferences(a, b) {
  assert.deepEqual([a.width, a.height], [b.width, b.height]);
  const x = Buffer.from(a.data, "base64");
  const y = Buffer.from(b.data, "base64");
  const differing = [];
  let count = 0;
  for (let i = 0; i < x.length; i += 4) {
    if (x[i] !== y[i] || x[i + 1] !== y[i + 1] || x[i + 2] !== y[i + 2] || x[i + 3] !== y[i + 3]) {
      count += 1;
      const p = i / 4;
      if (differing.length < 5) differing.push(`(${p % a.width}, ${Math.floor(p / a.width)})`);
    }
  }
  return { count, differing };
}

function assertSameSnapshot(want, got, label) {
  for (const canvas of ["flame", "overview", "timeline"]) {
    const { count, differing } = pixelDifferences(want[canvas], got[canvas]);
    assert.equal(count, 0, `${label}: ${canvas} differs in ${count} pixels, first at ${differing.join(" ")}`);
  }
  for (const key of ["stats", "window", "axis", "details", "fragment", "notice"]) {
    assert.equal(got[key], want[key], `${label}: ${key}`);
  }
}

// A point of a canvas: x as a fraction of its width, y a row of the timeline (or a pixel).
async function canvasPoint(page, id, fx, row) {
  return page.evaluate(([id, fx, row]) => {
    const canvas = document.getElementById(id);
    const rect = canvas.getBoundingClientRect();
    const y = id === "timeline" ? (row + 0.5) * timelineGeometry.rowHeight : row;
    return { x: rect.left + Math.floor(fx * canvas.width) + 0.5, y: rect.top + y };
  }, [id, fx, row]);
}

async function tooltip(page) {
  return page.evaluate(() => {
    const tip = document.getElementById("tooltip");
    return tip.hidden ? null : Array.from(tip.children, (line) => line.textContent);
  });
}

// What the pointer shows over a few places of the timeline and the flamegraph.
async function tooltips(page) {
  const seen = [];
  const rows = await page.evaluate(() => Math.max(1, tiles.length));
  for (const [fx, row] of [[0.05, 0], [0.31, 1 % rows], [0.5, 2 % rows], [0.77, rows - 1], [0.999, 0]]) {
    const p = await canvasPoint(page, "timeline", fx, row);
    await page.mouse.move(p.x, p.y);
    await settle(page);
    seen.push(await tooltip(page));
  }
  const bar = await page.evaluate(() => {
    const rect = document.getElementById("flame").getBoundingClientRect();
    const b = flameBars[Math.min(1, flameBars.length - 1)];
    return b ? { x: rect.left + b.x + b.w / 2, y: rect.top + b.y + 10 } : null;
  });
  if (bar) {
    await page.mouse.move(bar.x, bar.y);
    seen.push(await tooltip(page));
  }
  await page.mouse.move(0, 0);
  return seen;
}

async function blur(page) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

// The same actions on both pages: zoom, pan, drag-zoom, filters, search, cursor, focus, undo,
// reset. Each leaves the view settled before the next.
const ACTIONS = [
  ["opened", async () => {}],
  ["zoomed in twice", async (page) => {
    await page.keyboard.press("+");
    await page.keyboard.press("+");
  }],
  ["panned right", (page) => page.keyboard.press("ArrowRight")],
  ["drag-zoomed", async (page) => {
    const a = await canvasPoint(page, "timeline", 0.2, 0);
    const b = await canvasPoint(page, "timeline", 0.7, 0);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 4 });
    await page.mouse.up();
  }],
  ["cursor set", async (page) => {
    const p = await canvasPoint(page, "timeline", 0.45, 0);
    await page.mouse.click(p.x, p.y);
  }],
  ["kind compute", (page) => page.selectOption("#kind", "compute")],
  ["search", async (page) => {
    await page.selectOption("#kind", "all");
    await page.fill("#search", "mat");
    await blur(page);
  }],
  ["focus from the details", async (page) => {
    await page.fill("#search", "");
    await blur(page);
    const link = await page.$("#details button.link");
    if (link) await link.click();
  }],
  ["flamegraph focus", async (page) => {
    const bar = await page.evaluate(() => {
      const rect = document.getElementById("flame").getBoundingClientRect();
      const b = flameBars.find((candidate) => !candidate.root);
      return b ? { x: rect.left + b.x + b.w / 2, y: rect.top + b.y + 10 } : null;
    });
    if (bar) await page.mouse.click(bar.x, bar.y);
  }],
  ["shift and the wheel", async (page) => {
    const p = await canvasPoint(page, "overview", 0.6, 40);
    await page.mouse.move(p.x, p.y);
    await page.keyboard.down("Shift");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Shift");
  }],
  ["undone", async (page) => {
    const p = await canvasPoint(page, "timeline", 0.5, 0);
    await page.mouse.click(p.x, p.y, { button: "right" });
  }],
  ["cursor on the overview", async (page) => {
    const p = await canvasPoint(page, "overview", 0.3, 40);
    await page.mouse.click(p.x, p.y);
  }],
  ["reset", (page) => page.keyboard.press("0")],
];

async function runActions(pair, label) {
  for (const [name, action] of ACTIONS) {
    const seen = [];
    for (const page of pair) {
      // In front: a page in the background gets few animation frames, which the pointer and
      // the form controls wait for.
      await page.bringToFront();
      await action(page);
      await settle(page);
      seen.push({ snapshot: await snapshot(page), tooltips: await tooltips(page) });
    }
    assertSameSnapshot(seen[0].snapshot, seen[1].snapshot, `${label}, ${name}`);
    assert.deepEqual(seen[1].tooltips, seen[0].tooltips, `${label}, ${name}: tooltips`);
  }
}

describe("the served page draws what the rendered page draws", () => {
  for (const name of ["basic", "mixed", "dense", "empty"]) {
    test(`${name}: pictures, texts and tooltips after the same actions`, async () => {
      const pair = await openPair(name);
      await runActions(pair, name);
      await closePair(pair);
    });
  }

  test("a link to a view opens the same view served", async () => {
    const hash = "#window=600-2400&time=1300&kind=exchange&search=se";
    const pages = [];
    for (const url of [fileUrl(rendered.mixed) + hash, served.mixed.url + hash]) {
      const page = await browser.context.newPage();
      page.errors = [];
      await page.goto(url);
      await settle(page);
      pages.push(page);
    }
    assertSameSnapshot(await snapshot(pages[0]), await snapshot(pages[1]), "linked view");
    await closePair(pages);
  });
});

describe("summaries above the threshold", () => {
  // Asked to summarise beyond 500 samples, the served page draws the dense profile from the
  // step on top of every row and column: the rendered page's own picture, since the summary
  // follows the page's pixel runs. Rounding at an exact half pixel is the only freedom the two
  // have (the page's floating-point run ends against the server's exact ones); these windows
  // have none, so no pixel may differ.
  test("the served page's summarised pictures are the rendered page's", async () => {
    const pair = await openPair("dense", { limit: 500 });
    const modes = [];
    pair[1].on("response", async (response) => {
      if (!response.url().includes("/api/timeline")) return;
      try {
        modes.push((await response.body()).readUInt32LE(0));
      } catch (error) {
        // An answer dropped for a newer view (its request aborted) has no body to read.
      }
    });
    await runActions(pair, "dense summarised");
    assert.ok(modes.includes(1), "no summary was drawn");
    await closePair(pair);
  });

  test("the server's answers are the brute-force model's", async () => {
    for (const name of ["basic", "mixed", "dense", "empty"]) {
      const model = models[name];
      const F = model.fullEnd;
      const get = async (route, params) => {
        const url = new URL(served[name].url);
        const query = new URLSearchParams({ token: url.searchParams.get("token"), ...params });
        const response = await fetch(`${url.origin}/api/${route}?${query}`);
        assert.equal(response.status, 200, `${name} ${route} ${query}`);
        return response;
      };
      const profile = await (await get("profile", {})).json();
      assert.deepEqual(profile, model.profile(), `${name}: profile`);
      for (const width of [1, 7, 1024, 1600]) {
        const columns = new Float64Array(await (await get("overview", { width })).arrayBuffer());
        const want = model.overview(width).flat();
        assert.equal(columns.length, want.length);
        columns.forEach((v, i) => assert.ok(Math.abs(v - want[i]) <= 1e-9 * Math.max(1, want[i]),
          `${name}: overview width ${width} column ${i}: ${v} against ${want[i]}`));
      }
      // Whole, zoomed, a single cycle, windows at either end and a window past the samples.
      const windows = [[0, F], [0, Math.ceil(F / 3)], [Math.floor(F / 2), Math.floor(F / 2) + 1],
        [Math.floor(F / 4), Math.floor((3 * F) / 4)], [F - 1, F], [0, 1], [Math.floor(F * 0.9), F]]
        .filter(([start, end]) => start < end);
      for (const [start, end] of windows) {
        for (const [width, limit] of [[1024, 262144], [1024, 0], [1333, 50], [5, 0]]) {
          const words = new Uint32Array(await (await get("timeline", { start, end, width, limit })).arrayBuffer());
          const want = timelineWords(model, model.timeline(start, end, width, limit), width);
          assert.deepEqual(words, want, `${name}: timeline ${start}-${end} width ${width} limit ${limit}`);
        }
      }
      const times = [0, 1, 99, 100, 1200, Math.floor(F / 2), F - 1, F].filter((t) => t <= F);
      for (const t of times) {
        assert.deepEqual(await (await get("active", { offset: t })).json(), model.active(t), `${name}: active at ${t}`);
        for (let row = 0; row < model.rows.length; row++) {
          assert.deepEqual(await (await get("sample", { row, offset: t })).json(), model.sample(row, t),
            `${name}: sample of row ${row} at ${t}`);
        }
      }
    }
  });
});

describe("when the server is gone", () => {
  test("the page says so instead of drawing nothing", async () => {
    const server = await serveProfile(servedProfiles.basic);
    const page = await browser.context.newPage();
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error.message));
    await page.goto(server.url);
    await settle(page);
    assert.equal(await page.evaluate(() => document.getElementById("notice")), null);
    assert.equal(await server.close(), 0);
    await page.keyboard.press("+");
    await settle(page);
    assert.match(await page.evaluate(() => document.getElementById("notice").textContent),
      /^The profile server did not answer as expected \(.*\)\. Is zor-cli profile-serve still running\?$/);
    await closePair([page]);
  });
});
