// A model of the comparison page's flamegraph, worked out sample by sample from the DATA of a
// page that profile-render --baseline wrote: which frames there are, their cycles on each side,
// where each mode lays them out and the colour the difference gives them.
import { pageData } from "./model.mjs";

const KIND_NAMES = ["exchange", "compute", "synchronization", "idle"];

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
export const DIFFERENCE_COLOURS = {
  neutral: hex("#f7f7f7"), grew: hex("#b2182b"), shrank: hex("#2166ac"),
  profileOnly: hex("#67001f"), baselineOnly: hex("#053061"),
};
export const KIND_COLOURS = {
  exchange: hex("#006b3f"), compute: hex("#b00020"), synchronization: hex("#8a6500"), idle: hex("#ffffff"),
};

// The profile's and the baseline's DATA of a comparison page.
export function comparisonData(htmlFile) {
  const data = pageData(htmlFile);
  return { profile: data, baseline: data.baseline };
}

// Every sample of a DATA object with its step's fields, in tile and sample order.
export function samplesOf(data) {
  const steps = data.steps.map(([phase, epoch, operation, kernel, metadata, kind]) => {
    const [start, count] = data.metadataSets[metadata];
    const entries = [];
    for (let i = 0; i < count; i++) {
      entries.push([data.strings[data.metadata[start + 2 * i]], data.strings[data.metadata[start + 2 * i + 1]]]);
    }
    let kindName = KIND_NAMES[kind] || "exchange";
    if (kindName === "compute" && entries.some(([n, v]) => n === "active" && v === "false")) kindName = "idle";
    return {
      phase, epoch, operation: data.strings[operation], kernel: data.strings[kernel], kind: kindName,
      metadataTexts: entries.filter(([n, v]) => n !== "" || v !== "").map(([n, v]) => n + ": " + v),
    };
  });
  const out = [];
  for (const tile of data.tiles) {
    for (const [step, offset, duration] of tile.samples) out.push({ ...steps[step], offset, duration, tile: tile.physicalTile });
  }
  return out;
}

// The levels of a sample's flamegraph path below `focus`, each a focus object.
function levels(sample, focus) {
  const kind = sample.kind;
  const path = [{ kind }];
  if (sample.kernel !== "") path.push({ kind, kernel: sample.kernel });
  const phase = sample.kernel !== ""
    ? { kind, kernel: sample.kernel, phase: sample.phase, epoch: sample.epoch }
    : { kind, phase: sample.phase, epoch: sample.epoch };
  path.push(phase);
  const operation = { ...phase, operation: sample.operation };
  path.push(operation);
  if (focus && focus.operation !== undefined) {
    for (const text of sample.metadataTexts) path.push({ ...operation, metadata: text });
  }
  if (!focus) return path;
  let at = path.findIndex((level) => JSON.stringify(level) === JSON.stringify(focus));
  if (at < 0) at = path.findIndex((level) => Object.keys(focus).every((m) => level[m] === focus[m]));
  return at < 0 ? path : path.slice(at + 1);
}

function matches(sample, { focus, kind, search }) {
  if (kind !== "all" && sample.kind !== kind) return false;
  if (search !== "" && !sample.operation.toLowerCase().includes(search)) return false;
  if (!focus) return true;
  for (const m of ["kind", "kernel", "phase", "epoch", "operation"]) {
    if (focus[m] !== undefined && focus[m] !== sample[m]) return false;
  }
  return focus.metadata === undefined || sample.metadataTexts.includes(focus.metadata);
}

function label(level) {
  if (level.metadata !== undefined) return level.metadata;
  if (level.operation !== undefined) return level.operation;
  if (level.phase !== undefined) return "phase " + level.phase + " epoch " + level.epoch;
  if (level.kernel !== undefined) return level.kernel;
  return level.kind;
}

// The tree of both sides' selected samples: each frame's key (its focus's JSON text), name,
// kind, cycles on each side and on which sides it was found.
export function flameModel(profile, baseline, { focus = null, kind = "all", search = "" } = {}) {
  const root = { key: "", name: "profile", value: 0, base: 0, inProfile: true, inBase: true, children: new Map() };
  const add = (data, member, seen) => {
    for (const sample of samplesOf(data)) {
      if (!matches(sample, { focus, kind, search })) continue;
      root[member] += sample.duration;
      let node = root;
      for (const level of levels(sample, focus)) {
        const key = JSON.stringify(level);
        if (!node.children.has(key)) {
          node.children.set(key, {
            key, name: label(level), kind: level.kind, value: 0, base: 0,
            inProfile: false, inBase: false, children: new Map(),
          });
        }
        node = node.children.get(key);
        node[member] += sample.duration;
        node[seen] = true;
      }
    }
  };
  add(profile, "value", "inProfile");
  add(baseline, "base", "inBase");
  return root;
}

// The cycles of the baseline's frames that the profile lacks, below `node`.
function vanished(node) {
  let sum = 0;
  for (const child of node.children.values()) sum += child.inProfile ? vanished(child) : child.base;
  return sum;
}

// The bars a mode draws on a canvas `width` wide: each frame's key, depth, left edge and width.
export function layoutModel(root, mode, width) {
  const size = (n) => mode === "baseline" ? n.base
    : mode === "difference" ? (n.inProfile ? n.value + vanished(n) : n.base) : n.value;
  const bars = [];
  const lay = (node, x, w, depth) => {
    if (w >= 1) bars.push({ node, key: node.key, x, w, depth });
    const children = [...node.children.values()].sort((a, b) => size(b) - size(a) || a.name.localeCompare(b.name));
    let cx = x;
    for (const child of children) {
      const cw = size(node) > 0 ? (w * size(child)) / size(node) : 0;
      if (cw >= 0.75) lay(child, cx, cw, depth + 1);
      cx += cw;
    }
  };
  if (size(root) > 0) lay(root, 0, width, 0);
  return bars;
}

// The difference's colour of a frame: neutral to "grew" as its cycles go from equal to twice
// the baseline's (log scale), neutral to "shrank" down to half; off the scale for one side only.
export function differenceColour(node) {
  if (!node.inBase) return DIFFERENCE_COLOURS.profileOnly;
  if (!node.inProfile) return DIFFERENCE_COLOURS.baselineOnly;
  let t;
  if (node.base === 0) t = node.value > 0 ? 1 : 0;
  else if (node.value === 0) t = -1;
  else t = Math.max(-1, Math.min(1, Math.log2(node.value / node.base)));
  const end = t < 0 ? DIFFERENCE_COLOURS.shrank : DIFFERENCE_COLOURS.grew;
  return DIFFERENCE_COLOURS.neutral.map((c, i) => Math.floor(c + (end[i] - c) * Math.abs(t) + 0.5));
}

// profile-compare's words for a frame's two values.
export function compareWords(node) {
  const change = node.value - node.base;
  const ratio = !node.inBase ? "profile-only" : !node.inProfile ? "baseline-only"
    : node.base === 0 ? "zero-baseline" : (node.value / node.base).toFixed(3);
  return [
    `workCycles=${node.base}->${node.value}`,
    `workChange=${change === 0 ? "0" : (change > 0 ? "+" : "-") + Math.abs(change)}`,
    `workRatio=${ratio}`,
  ];
}
