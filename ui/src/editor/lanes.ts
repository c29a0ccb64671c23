// The timeline's dense lanes (ruler, segments, filmstrip, waveform and the
// span markers) painted on one canvas the width of the view. A 2-hour source
// cut into hundreds of segments would otherwise need hundreds of elements
// restyled and laid out at every zoom step; the canvas is repainted from the
// geometry below instead. Items the user grabs stay elements (Timeline.tsx).
import type { Span } from "./spans";
import { timelineToSource } from "./spans";
import { peakAt, peakIn, type WaveWindow } from "./strips";
import { tickLabel, type Tick } from "./timeline";

/** Segment blocks keep this far in from their span's edges. */
export const BLOCK_INSET_PX = 2;
/** A block narrower than this shows no label. */
export const MIN_LABEL_PX = 16;

export interface Block {
  index: number;
  /** Left edge and width in view pixels. */
  x: number;
  w: number;
}

/** The segment blocks that meet the view, 2 px in from each edge of their span. */
export function segmentBlocks(spans: readonly Span[], zoom: number, scrollPx: number, viewportPx: number): Block[] {
  const out: Block[] = [];
  const from = (scrollPx / zoom) * 1000;
  const to = ((scrollPx + viewportPx) / zoom) * 1000;
  for (let index = firstEndingAfter(spans, from); index < spans.length; index++) {
    const s = spans[index]!;
    if (s.tlStart > to) break;
    const x = (s.tlStart / 1000) * zoom - scrollPx + BLOCK_INSET_PX;
    out.push({ index, x, w: Math.max(1, ((s.tlEnd - s.tlStart) / 1000) * zoom - 2 * BLOCK_INSET_PX) });
  }
  return out;
}

/** The first span ending after `tl` (spans are sorted and do not overlap). */
function firstEndingAfter(spans: readonly Span[], tl: number): number {
  let lo = 0;
  let hi = spans.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (spans[mid]!.tlEnd <= tl) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Where one still of a span is drawn, in view pixels: from its interval's
 * start to the next one's, shifted onto the timeline and clipped to the span.
 */
export function stillRect(span: Span, index: number, intervalMs: number, zoom: number, scrollPx: number): { x: number; w: number } | null {
  const a = Math.max(span.tlStart, span.tlStart + (index * intervalMs - span.srcStart));
  const b = Math.min(span.tlEnd, span.tlStart + ((index + 1) * intervalMs - span.srcStart));
  if (b <= a) return null;
  const x = (a / 1000) * zoom - scrollPx;
  return { x, w: (b / 1000) * zoom - scrollPx - x };
}

/** The source rectangle of a picture that covers a w × h box, cropped evenly. */
export function coverCrop(iw: number, ih: number, w: number, h: number): { sx: number; sy: number; sw: number; sh: number } {
  const scale = Math.max(w / iw, h / ih);
  const sw = Math.min(iw, w / scale);
  const sh = Math.min(ih, h / scale);
  return { sx: (iw - sw) / 2, sy: (ih - sh) / 2, sw, sh };
}

/** The text cut to a width with an ellipsis, measured by `measure`. */
export function fitLabel(text: string, width: number, measure: (s: string) => number): string {
  if (measure(text) <= width) return text;
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (measure(`${text.slice(0, mid)}…`) <= width) lo = mid;
    else hi = mid - 1;
  }
  return lo === 0 ? "" : `${text.slice(0, lo)}…`;
}

export interface Palette {
  base200: string;
  base300: string;
  content: string;
  primary: string;
  primaryContent: string;
  warning: string;
  sans: string;
  mono: string;
}

/** The theme's colours and fonts as the element sees them. */
export function readPalette(el: Element): Palette {
  const style = getComputedStyle(el);
  const v = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    base200: v("--color-base-200", "#e5e7eb"),
    base300: v("--color-base-300", "#d1d5db"),
    content: v("--color-base-content", "#1f2937"),
    primary: v("--color-primary", "#2563eb"),
    primaryContent: v("--color-primary-content", "#ffffff"),
    warning: v("--color-warning", "#f59e0b"),
    sans: style.fontFamily || "sans-serif",
    mono: v("--font-mono", "monospace"),
  };
}

export interface Still {
  x: number;
  w: number;
  /** undefined: not loaded yet (a placeholder); null: no still there. */
  image: CanvasImageSource | null | undefined;
  iw: number;
  ih: number;
}

export interface LaneScene {
  width: number;
  zoom: number;
  scroll: number;
  duration: number;
  spans: readonly Span[];
  selected: number | null;
  ticks: readonly Tick[];
  rulerH: number;
  segments: { top: number; h: number };
  filmstrip: { top: number; h: number };
  waveform: { top: number; h: number } | null;
  stills: readonly Still[];
  wave: { detail: readonly WaveWindow[]; overview: WaveWindow | null } | null;
  label: (span: Span) => string;
  palette: Palette;
}

type Ctx = CanvasRenderingContext2D;

/** Paints the scene; returns how many stills were drawn. */
export function drawLanes(g: Ctx, s: LaneScene): number {
  drawRuler(g, s);
  drawSegments(g, s);
  const drawn = drawStills(g, s);
  drawWave(g, s);
  drawMarkers(g, s);
  return drawn;
}

const viewX = (s: LaneScene, ms: number) => (ms / 1000) * s.zoom - s.scroll;

function drawRuler(g: Ctx, s: LaneScene): void {
  const p = s.palette;
  g.globalAlpha = 0.6;
  g.fillStyle = p.base200;
  g.fillRect(0, 0, s.width, s.rulerH);
  g.globalAlpha = 1;
  g.fillStyle = p.base300;
  g.fillRect(0, s.rulerH - 1, s.width, 1);
  g.fillStyle = p.content;
  g.globalAlpha = 0.4;
  for (const tick of s.ticks) {
    const h = tick.major ? 10 : 5;
    g.fillRect(Math.round(viewX(s, tick.ms)), s.rulerH - h, 1, h);
  }
  g.globalAlpha = 0.7;
  g.font = `10px ${p.mono}`;
  g.textBaseline = "top";
  for (const tick of s.ticks) {
    if (!tick.major) continue;
    const label = tickLabel(tick.ms);
    g.fillText(label, rulerLabelX(Math.round(viewX(s, tick.ms)), g.measureText(label).width, s.width), 1);
  }
  g.globalAlpha = 1;
}

/** A ruler label sits this far from its tick. */
const RULER_LABEL_GAP_PX = 4;

/**
 * Where a major tick's label starts: right of its tick, or left of it when it
 * would run out of the view there (the clip's last ticks at the fit zoom).
 * Labels of ticks past the view stay where scrolling brings them in.
 */
export function rulerLabelX(tickX: number, labelWidth: number, width: number): number {
  const right = tickX + RULER_LABEL_GAP_PX;
  return right + labelWidth > width && tickX <= width ? tickX - RULER_LABEL_GAP_PX - labelWidth : right;
}

function drawSegments(g: Ctx, s: LaneScene): void {
  const p = s.palette;
  const top = s.segments.top + 1;
  const h = s.segments.h - 2;
  g.font = `10px ${p.sans}`;
  g.textBaseline = "middle";
  const labels = new Map<string, string>();
  for (const b of segmentBlocks(s.spans, s.zoom, s.scroll, s.width)) {
    const selected = b.index === s.selected;
    g.fillStyle = selected ? p.primary : p.base300;
    g.beginPath();
    g.roundRect(b.x, top, b.w, h, 2);
    g.fill();
    if (b.w < MIN_LABEL_PX) continue;
    // A block running in from the left keeps its label in view.
    const lx = Math.max(b.x, 0) + 4;
    const room = b.x + b.w - 4 - lx;
    if (room < MIN_LABEL_PX - 8) continue;
    const text = s.label(s.spans[b.index]!);
    const key = `${text}\n${Math.floor(room)}`;
    let shown = labels.get(key);
    if (shown === undefined) labels.set(key, (shown = fitLabel(text, room, (x) => g.measureText(x).width)));
    if (!shown) continue;
    g.fillStyle = selected ? p.primaryContent : p.content;
    g.fillText(shown, lx, top + h / 2);
  }
}

function drawStills(g: Ctx, s: LaneScene): number {
  const { top, h } = s.filmstrip;
  let drawn = 0;
  for (const still of s.stills) {
    if (still.x + still.w < 0 || still.x > s.width || still.image === null) continue;
    if (still.image === undefined) {
      g.globalAlpha = 0.7;
      g.fillStyle = s.palette.base300;
      g.fillRect(still.x, top, still.w, h);
      g.globalAlpha = 1;
      continue;
    }
    // Only the part inside the view is drawn: at high zoom a still spans many screens.
    const x0 = Math.max(0, still.x);
    const x1 = Math.min(s.width, still.x + still.w);
    const c = coverCrop(still.iw, still.ih, still.w, h);
    const perPx = c.sw / still.w;
    g.drawImage(still.image, c.sx + (x0 - still.x) * perPx, c.sy, (x1 - x0) * perPx, c.sh, x0, top, x1 - x0, h);
    drawn++;
  }
  return drawn;
}

function drawWave(g: Ctx, s: LaneScene): void {
  if (!s.wave || !s.waveform) return;
  const { top, h } = s.waveform;
  g.fillStyle = s.palette.primary;
  g.globalAlpha = 0.7;
  g.beginPath();
  // Columns run left to right, so the window that held the last column's
  // peak is tried first: a view of hundreds of spans has as many windows.
  const detail = s.wave.detail;
  let last = 0;
  for (let col = 0; col < s.width; col++) {
    const tl = ((s.scroll + col) / s.zoom) * 1000;
    if (tl >= s.duration) break;
    const src = timelineToSource(s.spans, tl);
    let peak = detail[last] ? peakIn(src, detail[last]!) : null;
    if (peak === null) {
      const i = detail.findIndex((w) => peakIn(src, w) !== null);
      last = Math.max(0, i);
      peak = i >= 0 ? peakIn(src, detail[i]!)! : peakAt(src, [], s.wave.overview);
    }
    const bar = Math.max(1, peak * (h - 4));
    g.rect(col, top + (h - bar) / 2, 1, bar);
  }
  g.fill();
  g.globalAlpha = 1;
}

/** A line at the start of every span but the first, and at the clip's end when it is in view. */
function drawMarkers(g: Ctx, s: LaneScene): void {
  const top = s.segments.top;
  const h = s.segments.h + s.filmstrip.h;
  g.fillStyle = s.palette.warning;
  for (const b of segmentBlocks(s.spans, s.zoom, s.scroll, s.width)) {
    if (b.index > 0) g.fillRect(Math.round(b.x - BLOCK_INSET_PX), top, 1, h);
  }
  const end = viewX(s, s.duration);
  if (end >= 0 && end < s.width) g.fillRect(Math.round(end) - 1, top, 1, h);
}
