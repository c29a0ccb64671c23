// The cases the preview shares with the export (tests/preview_cases.json, which
// the C++ tests read too): where each window's picture lands and what it shows
// of its source, how a text block is sized, and where a caption word begins
// and ends against the silences, as the preview computes them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { presetWindows, type Size } from "../../export/layouts";
import { activeSlab, blockStyle, captionGap, textMetrics } from "../../styles/textBlock";
import { textLines } from "../../styles/textLines";
import type { CaptionStyle } from "../../styles/records";
import type { Broll, Ease, EditorWindow, Keyframe, Layout, View } from "../document";
import { captionPages } from "../overlays/pages";
import { composeWindows } from "./compose";

interface CaseView {
  cx: number;
  cy: number;
  zoom: number;
  aspect: number | null;
}
interface CaseKey {
  t_ms: number;
  view: CaseView;
  ease: Ease;
}
interface CaseWindow {
  frame: [number, number, number, number];
  facecam?: boolean;
  contain?: boolean;
  view: CaseView;
  keys?: CaseKey[];
  broll?: { dims: [number, number]; start_ms: number; end_ms: number; view: CaseView; keys?: CaseKey[] };
}
interface WindowsCase {
  name: string;
  out: [number, number];
  source: [number, number];
  piece: [number, number];
  at_ms?: number;
  layout?: Layout;
  windows?: CaseWindow[];
  boxes: { at: number[]; crop?: number[] }[];
}
interface TextCase {
  name: string;
  out: [number, number];
  size: number;
  x: number;
  y: number;
  box: { pad_x: number; pad_y: number };
  content: string;
  uppercase?: boolean;
  lines: { text: string; em: number; dir?: "ltr" | "rtl" }[];
  em: number;
  wrap: number;
  block: number[];
}
interface CaptionCase {
  name: string;
  out: [number, number];
  size: number;
  x: number;
  y: number;
  active_box: { pad_x: number; pad_y: number };
  box?: { pad_x: number; pad_y: number };
  space_em: number;
  words: { text: string; em: number }[];
  slabs: number[][];
  block?: number[];
}
interface WordEdgesCase {
  name: string;
  word: [number, number];
  silences: [number, number][];
  edges: [number, number];
}
interface Cases {
  tolerance: { box_px: number; crop_px: number; text_px: number };
  windows: WindowsCase[];
  texts: TextCase[];
  captions: CaptionCase[];
  word_edges: WordEdgesCase[];
}

const cases: Cases = JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/preview_cases.json"), "utf8"));

const keysOf = (keys: CaseKey[] | undefined): Keyframe[] | null => keys?.map((k) => ({ t: k.t_ms, view: k.view as View, ease: k.ease })) ?? null;

function windowOf(w: CaseWindow): EditorWindow {
  const [x, y, fw, fh] = w.frame;
  const out: EditorWindow = { frame: { x, y, w: fw, h: fh }, src: w.view, keys: keysOf(w.keys), follows: null };
  if (w.facecam) out.kind = "facecam";
  if (w.contain) out.contain = true;
  if (w.broll) {
    const b = w.broll;
    const broll: Broll = {
      assetId: "b-roll",
      path: "/b-roll.png",
      name: "B-roll",
      media: "image",
      dims: { w: b.dims[0], h: b.dims[1] },
      start: b.start_ms,
      end: b.end_ms,
      view: b.view,
      keys: keysOf(b.keys),
      muted: true,
      volume: [],
    };
    out.broll = broll;
  }
  return out;
}

describe("the preview places windows as the export does", () => {
  it.each(cases.windows.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const out: Size = { w: c.out[0], h: c.out[1] };
    const source: Size = { w: c.source[0], h: c.source[1] };
    const windows = c.layout ? presetWindows(c.layout, out, source) : c.windows!.map(windowOf);
    const draws = composeWindows(windows, c.at_ms ?? c.piece[0], out, source, (b) => b.dims);
    expect(draws).toHaveLength(c.boxes.length);
    draws.forEach((d, i) => {
      const { at, crop } = c.boxes[i]!;
      const got = [d.draw.dx, d.draw.dy, d.draw.dw, d.draw.dh];
      got.forEach((v, k) => expect(Math.abs(v - at[k]!), `window ${i} box ${k}: ${v} against ${at[k]}`).toBeLessThanOrEqual(cases.tolerance.box_px));
      if (!crop) return;
      [d.draw.sx, d.draw.sy, d.draw.sw, d.draw.sh].forEach((v, k) =>
        expect(Math.abs(v - crop[k]!), `window ${i} crop ${k}: ${v} against ${crop[k]}`).toBeLessThanOrEqual(cases.tolerance.crop_px),
      );
    });
  });
});

describe("the preview sizes text blocks as the export does", () => {
  it.each(cases.texts.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const frame = { width: c.out[0], height: c.out[1] };
    const m = textMetrics(c.size, frame);
    const near = (got: number, want: number, within = cases.tolerance.text_px) => expect(Math.abs(got - want), `${got} against ${want}`).toBeLessThanOrEqual(within);
    near(m.em, c.em, 1e-9);
    near(m.wrap, c.wrap, 1e-9);
    // The lines break and read where the export's do, measured as the export's stand-in metrics measure.
    const standIn = { word: (w: string) => [...w].length * 0.58 * m.em, gap: 0.28 * m.em };
    const lines = textLines(c.content, c.uppercase === true, standIn, m.wrap);
    expect(lines.map((l) => l.text)).toEqual(c.lines.map((l) => l.text));
    c.lines.forEach((l, i) => {
      if (l.dir) expect(lines[i]!.dir, l.text).toBe(l.dir);
    });
    // The browser lays the lines out at this pitch, padded by the box, centred on the text's place.
    const widest = Math.max(...c.lines.map((l) => l.em)) * m.em;
    const pad = { x: c.box.pad_x * m.em, y: c.box.pad_y * m.em };
    const height = c.lines.length * m.pitch + 2 * pad.y;
    const block = [c.x * frame.width - widest / 2 - pad.x, c.y * frame.height - height / 2, widest + 2 * pad.x, height];
    block.forEach((v, k) => near(v, c.block[k]!));
    // Every line the export keeps whole fits the block's widest without wrapping.
    const style = blockStyle(c.size, frame, { color: "#000000", opacity: 1, padX: c.box.pad_x, padY: c.box.pad_y, radius: 0 });
    expect(parseFloat(String(style["max-width"]))).toBeGreaterThanOrEqual(widest + 2 * pad.x);
  });
});

describe("the preview places the spoken word's slab as the export does", () => {
  // The export's stand-in font metrics (no font file), which the preview uses too without its font.
  const METRICS = { ascent: 0.76, descent: 0.24, cap: 0.7 };
  it.each(cases.captions.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const frame = { width: c.out[0], height: c.out[1] };
    const m = textMetrics(c.size, frame);
    const box = { color: "#f59e0b", opacity: 1, padX: c.active_box.pad_x, padY: c.active_box.pad_y, radius: 0 };
    const style: CaptionStyle = { base: { font: "Inter", weight: 400, color: "#ffffff" }, active: { box } };
    // The browser lays the words out with every gap widened by the slab's room, the line centred on the caption's place.
    const gap = (c.space_em + captionGap(style)) * m.em;
    const widths = c.words.map((w) => w.em * m.em);
    const lineWidth = widths.reduce((a, b) => a + b, 0) + gap * (widths.length - 1);
    const slab = activeSlab(METRICS, box);
    const lineTop = c.y * frame.height - m.pitch / 2;
    const near = (got: number[], want: number[], what: string) =>
      got.forEach((v, i) => expect(Math.abs(v - want[i]!), `${what} ${i}: ${v} against ${want[i]}`).toBeLessThanOrEqual(cases.tolerance.text_px));
    let left = c.x * frame.width - lineWidth / 2;
    widths.forEach((w, k) => {
      near([left - box.padX * m.em, lineTop + slab.top * m.em, w + 2 * box.padX * m.em, slab.height * m.em], c.slabs[k]!, `word ${k} slab`);
      left += w + gap;
    });
    // The background box pads the line as laid out, gaps and all.
    if (c.block && c.box) {
      const pad = { x: c.box.pad_x * m.em, y: c.box.pad_y * m.em };
      near([c.x * frame.width - lineWidth / 2 - pad.x, lineTop - pad.y, lineWidth + 2 * pad.x, m.pitch + 2 * pad.y], c.block, "block");
    }
  });
});

describe("the preview's caption words begin and end as the export's do", () => {
  it.each(cases.word_edges.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const pages = captionPages({
      transcript: { segments: [{ text: "word", start_ms: c.word[0], end_ms: c.word[1], words: [{ word: "word", start_ms: c.word[0], end_ms: c.word[1] }] }] },
      spans: [{ srcStart: 0, srcEnd: 100_000, rawStart: 0, rawEnd: 100_000, tlStart: 0, tlEnd: 100_000, layout: "Fill", windows: null }],
      silences: c.silences.map(([start_ms, end_ms]) => ({ start_ms, end_ms })),
      captionText: (_i, word) => word,
    });
    expect(pages.flatMap((p) => p.words.map((w) => [w.start, w.end]))).toEqual([c.edges]);
  });
});
