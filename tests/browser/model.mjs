// A brute-force model of the profile server's answers, worked out from a rendered page's DATA
// sample by sample, with none of the server's indexes: what the served page's answers must be.
import fs from "node:fs";

const KIND_NAMES = ["exchange", "compute", "synchronization", "idle"];

// The DATA object of a page that profile-render wrote.
export function pageData(htmlFile) {
  const text = fs.readFileSync(htmlFile, "utf8");
  const from = text.indexOf("const DATA = ") + "const DATA = ".length;
  return JSON.parse(text.slice(from, text.indexOf(";\n", from)));
}

// The page's kind number of every step: inactive compute is idle.
function pageKinds(data) {
  return data.steps.map(([, , , , metadata, kind]) => {
    if (kind !== 1) return kind > 3 ? 0 : kind;
    const [start, count] = data.metadataSets[metadata];
    for (let i = 0; i < count; i++) {
      const name = data.strings[data.metadata[start + 2 * i]];
      const value = data.strings[data.metadata[start + 2 * i + 1]];
      if (name === "active" && value === "false") return 3;
    }
    return 1;
  });
}

export class Model {
  constructor(data) {
    this.data = data;
    this.kinds = pageKinds(data);
    // Rows: tiles sorted by physical tile, equal numbers in report order.
    this.rows = data.tiles
      .map((tile, i) => ({ physicalTile: tile.physicalTile, samples: tile.samples, i }))
      .sort((a, b) => a.physicalTile - b.physicalTile || a.i - b.i);
    this.fullEnd = 1;
    for (const row of this.rows) {
      for (const [, offset, duration] of row.samples) this.fullEnd = Math.max(this.fullEnd, offset + duration);
    }
  }

  profile() {
    const d = this.data;
    const figures = d.steps.map(() => [0, 0, -1, 0, 0, 0]);
    this.rows.forEach((row, r) => {
      row.samples.forEach(([step, offset, duration], i) => {
        const f = figures[step];
        f[0] += 1;
        f[1] += duration;
        if (duration > f[2]) figures[step] = [f[0], f[1], duration, r, i, offset];
      });
    });
    return {
      clockHz: d.clockHz, tileCount: d.tileCount, sampleCount: d.sampleCount, fullEnd: this.fullEnd,
      tiles: this.rows.map((row) => row.physicalTile),
      strings: d.strings, metadata: d.metadata, metadataSets: d.metadataSets, steps: d.steps, figures,
    };
  }

  // Per kind number and column: the cycles of that kind inside the column, over all tiles,
  // divided by the column's width in cycles. Summed as whole numbers (F times the cycles), then
  // divided once.
  overview(width) {
    const F = this.fullEnd;
    const sums = KIND_NAMES.map(() => new Array(width).fill(0));
    for (const row of this.rows) {
      for (const [step, a, d] of row.samples) {
        const b = a + d;
        const k = this.kinds[step];
        // One column early, in case the division rounded up; the overlap test sorts it out.
        for (let x = Math.max(0, Math.floor((a * width) / F) - 1); x < width && x * F < b * width; x++) {
          const overlap = Math.min(b * width, (x + 1) * F) - Math.max(a * width, x * F);
          if (overlap > 0) sums[k][x] += overlap;
        }
      }
    }
    return sums.map((columns) => columns.map((v) => v / F));
  }

  touching(start, end) {
    return this.rows.map((row) => row.samples.filter(([, a, d]) => a <= end && a + d >= start));
  }

  // {mode, n, rows} with the samples per row, or {mode, n, tops} with R × W tops.
  timeline(start, end, width, limit = 262144) {
    const touching = this.touching(start, end);
    const n = touching.reduce((sum, list) => sum + list.length, 0);
    if (n <= limit) return { mode: 0, n, rows: touching };
    // Each touching sample over the run of columns the rendered page paints for it, in exact
    // arithmetic: from ⌊x + ½⌋ to ⌊x + w + ½⌋ (at least one column), x and w its clipped start
    // and width in columns; later samples on top.
    const S = BigInt(start);
    const W = BigInt(width);
    const span = BigInt(end - start);
    const half = (numerator) => (2n * numerator + span) / (2n * span);  // ⌊numerator / span + ½⌋
    const tops = new Uint32Array(this.rows.length * width);
    touching.forEach((list, r) => {
      for (const [step, offset, duration] of list) {
        const a = BigInt(Math.max(offset, start)) - S;
        const b = BigInt(Math.min(offset + duration, end)) - S;
        let c0 = half(a * W);
        const right = a * W + span > b * W ? a * W + span : b * W;
        let c1 = half(right);
        if (c1 <= c0) c1 = c0 + 1n;
        if (c0 >= W) c0 = W - 1n;
        if (c1 > W) c1 = W;
        for (let x = Number(c0); x < Number(c1); x++) tops[r * width + x] = step + 1;
      }
    });
    return { mode: 1, n, tops };
  }

  active(t) {
    const counts = new Map();
    let total = 0;
    for (const row of this.rows) {
      for (const [step, a, d] of row.samples) {
        if (a <= t && t < a + d) {
          counts.set(step, (counts.get(step) || 0) + 1);
          total += 1;
        }
      }
    }
    return { offset: t, total, steps: [...counts.entries()].sort((x, y) => x[0] - y[0]) };
  }

  sample(r, t) {
    const samples = this.rows[r].samples;
    const i = samples.findIndex(([, a, d]) => a <= t && t < a + d);
    return { row: r, offset: t, sample: i < 0 ? null : [i, ...samples[i]] };
  }
}

// The binary timeline answer of the model, laid out as the server lays it out.
export function timelineWords(model, answer, width) {
  const R = model.rows.length;
  if (answer.mode === 1) return Uint32Array.from([1, R, width, answer.n, ...answer.tops]);
  const words = [0, R, width, answer.n, ...answer.rows.map((list) => list.length)];
  for (const list of answer.rows) for (const sample of list) words.push(...sample);
  return Uint32Array.from(words);
}
