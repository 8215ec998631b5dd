// Shared helpers for the viewer's browser tests and the timing harness: fixture profiles from
// their text form, the real zor-cli to render them, and Debian's Chromium driven headless.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.ZOR_SOURCE_DIR || path.resolve(here, "../..");
export const zorCli = process.env.ZOR_CLI || "zor-cli";
export const chromiumPath = process.env.ZOR_CHROMIUM || "/usr/bin/chromium";

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "zor-viewer-"));
}

// Encodes a fixture's text form into a profile report file.
export function encodeFixture(textFile, outFile) {
  const text = fs.readFileSync(textFile);
  const bytes = execFileSync(
    "capnp",
    ["encode", "-I/usr/include", path.join(sourceDir, "package/profile.capnp"), "Profile"],
    { input: text, maxBuffer: 1 << 30 },
  );
  fs.writeFileSync(outFile, bytes);
  return outFile;
}

// Renders a profile report with the real zor-cli and returns the HTML file's path.
// ZOR_PAGE_TEMPLATE=page.html puts the rendered DATA into that page instead (to run the tests
// against another version of the page, such as the one before a change).
export function renderProfile(profile, html) {
  execFileSync(zorCli, ["profile-render", profile, "--output", html], {
    env: { ...process.env, NO_COLOR: "1" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  if (process.env.ZOR_PAGE_TEMPLATE) {
    const text = fs.readFileSync(html, "utf8");
    const from = text.indexOf("const DATA = ") + "const DATA = ".length;
    const data = text.slice(from, text.indexOf(";\n", from));
    const template = fs.readFileSync(process.env.ZOR_PAGE_TEMPLATE, "utf8");
    fs.writeFileSync(html, template.replace("__PROFILE_JSON__", () => data));
  }
  return html;
}

// The text form of a profile report. `tiles` is a list of {physicalTile, samples}, each sample
// {start, end, kind, operation, phase, epoch, kernel, metadata: [[name, value], ...]}; absent
// step fields are left unset.
export function profileText({ clockHz = 0, tiles = [] }) {
  const quote = (s) => JSON.stringify(s);
  const sample = (s) => {
    const step = [`kind = ${s.kind || "compute"}`];
    if (s.operation !== undefined) step.push(`operation = ${quote(s.operation)}`);
    if (s.kernel !== undefined) step.push(`kernel = ${quote(s.kernel)}`);
    if (s.phase !== undefined) step.push(`phase = ${s.phase}`);
    if (s.epoch !== undefined) step.push(`epoch = ${s.epoch}`);
    if (s.metadata) {
      step.push(`metadata = [${s.metadata.map(([n, v]) => `(name = ${quote(n)}, value = ${quote(v)})`).join(", ")}]`);
    }
    return `(step = (${step.join(", ")}), startCycle = ${s.start}, endCycle = ${s.end})`;
  };
  const tile = (t) => `(physicalTile = ${t.physicalTile}, samples = [\n  ${t.samples.map(sample).join(",\n  ")}])`;
  return `(schemaVersion = 3, clockHz = ${clockHz}, tiles = [\n${tiles.map(tile).join(",\n")}])\n`;
}

// A profile built in a test (see profileText) rendered into a fresh directory.
export function renderBuilt(name, profile, dir = tempDir()) {
  const text = path.join(dir, name + ".txt");
  fs.writeFileSync(text, profileText(profile));
  return renderProfile(encodeFixture(text, path.join(dir, name + ".profile")), path.join(dir, name + ".html"));
}

// A fixture from tests/browser/fixtures rendered into a fresh directory.
export function renderFixture(name, dir = tempDir()) {
  const profile = encodeFixture(path.join(here, "fixtures", name + ".txt"), path.join(dir, name + ".profile"));
  return renderProfile(profile, path.join(dir, name + ".html"));
}

export async function launchBrowser() {
  const profileDir = tempDir();
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 1000 },
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

export function fileUrl(file) {
  return "file://" + path.resolve(file);
}

// Serves a profile with the real zor-cli profile-serve (and any further options, such as
// --baseline) and returns {url, close}; close stops it with SIGTERM and gives its exit status.
export async function serveProfile(profile, ...options) {
  const child = spawn(zorCli, ["profile-serve", profile, ...options], {
    env: { ...process.env, NO_COLOR: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /url=(\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error("profile-serve ended with " + code + " before its url: " + out)));
  });
  return {
    url,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on("exit", (code) => resolve(code));
      child.kill("SIGTERM");
    }),
  };
}
