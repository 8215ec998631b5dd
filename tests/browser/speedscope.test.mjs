// A trace from profile-export opened in speedscope's own built app (its npm package) in headless
// Chromium: it imports without an error, and without the importer's words for a misplaced
// slice (an end that closes nothing, a slice still open at the end of the profile).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { encodeFixture, launchBrowser, profileText, sourceDir, tempDir, zorCli } from "./support.mjs";

const app = path.join(path.dirname(createRequire(import.meta.url).resolve("speedscope/package.json")),
  "dist", "release");
const dir = tempDir();
let server;
let base;
let browser;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json",
  ".wasm": "application/wasm" };

// The app's files and the traces from one loopback server, so the app may fetch the trace.
function serve() {
  return new Promise((resolve) => {
    server = http.createServer((request, response) => {
      const name = decodeURIComponent(new URL(request.url, "http://x").pathname).slice(1);
      const file = name.startsWith("traces/") ? path.join(dir, name.slice(7)) : path.join(app, name);
      fs.readFile(file, (error, bytes) => {
        if (error) {
          response.writeHead(404).end();
          return;
        }
        response.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
        response.end(bytes);
      });
    });
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

function exportTrace(profile, name) {
  const out = path.join(dir, name + ".json");
  execFileSync(zorCli, ["profile-export", profile, "-o", out], { env: { ...process.env, ZOR_LOG: "off" } });
  return name + ".json";
}

// The example profile, and one built for the cases an importer gets wrong: samples of one step
// back to back, empty samples where one ends and another begins, and times whose sums in
// floating point pass the next start (at 1.85 GHz, 11.362 us + 2.162 us).
function traces() {
  const text = fs.readFileSync(path.join(sourceDir, "examples/profile/example.profile.txt"), "utf8")
    .split("\n").filter((line) => !line.startsWith("#")).join("\n");
  fs.writeFileSync(path.join(dir, "example.txt"), text);
  const example = encodeFixture(path.join(dir, "example.txt"), path.join(dir, "example.profile"));
  const same = { operation: "loop", kernel: "k", phase: 1 };
  const samples = [];
  let at = 0;
  for (let i = 0; i < 60; ++i) {
    const length = [21020, 4000, 0, 3999, 0, 0][i % 6];
    samples.push({ ...(i % 3 === 0 ? same : { operation: "op" + (i % 4), phase: i % 2 }), start: at, end: at + length });
    at += length;
  }
  fs.writeFileSync(path.join(dir, "edges.txt"), profileText({ clockHz: 1850000000, tiles: [{ physicalTile: 0, samples }] }));
  const edges = encodeFixture(path.join(dir, "edges.txt"), path.join(dir, "edges.profile"));
  return [exportTrace(example, "example"), exportTrace(edges, "edges")];
}

before(async () => {
  base = await serve();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test("speedscope imports every exported trace and places every slice", async () => {
  for (const trace of traces()) {
    const page = await browser.context.newPage();
    const errors = [];
    const misplaced = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      const text = message.text();
      if (message.type() === "error") errors.push(text);
      if (/stack was empty|Doing nothing instead|still open at end of profile/.test(text)) misplaced.push(text);
    });
    await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(`${base}/traces/${trace}`)}`);
    // Once imported the app names the page after the file.
    await page.waitForFunction((name) => document.title.includes(name), trace, { timeout: 30000 });
    await page.waitForTimeout(500);
    const body = await page.evaluate(() => document.body.innerText);
    assert.match(body, /ZOR device \(pid 1\), tile \d+ \(tid 1\)/, trace);
    assert.deepEqual(errors, [], trace);
    assert.deepEqual(misplaced.slice(0, 3), [], trace);
    if (process.env.ZOR_SCREENSHOTS) await page.screenshot({ path: path.join(process.env.ZOR_SCREENSHOTS, trace + ".png") });
    await page.close();
  }
});
