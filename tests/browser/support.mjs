// Shared helpers for the viewer's browser tests and the timing harness: fixture profiles from
// their text form, the real zor-cli to render them, and Debian's Chromium driven headless.
import { execFileSync } from "node:child_process";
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
export function renderProfile(profile, html) {
  execFileSync(zorCli, ["profile-render", profile, "--output", html], {
    env: { ...process.env, NO_COLOR: "1" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  return html;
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
