// Changes the style editor makes: every change gives a new record, and a
// layer switched off leaves no member behind.
import type { FontEntry } from "./fonts";
import type { ActiveWordStyle, CaptionStyle, TextStyle } from "./records";

export const WEIGHT_NAMES: Record<number, string> = {
  400: "Regular",
  500: "Medium",
  600: "SemiBold",
  700: "Bold",
  800: "ExtraBold",
  900: "Black",
};
const ALL_WEIGHTS = [400, 500, 600, 700, 800, 900];

/** The weights a family offers: all six when unknown, those in a variable range, else its faces'. */
export function familyWeights(entry: FontEntry | undefined): number[] {
  if (!entry) return [...ALL_WEIGHTS];
  if (entry.wght_range) {
    const [low, high] = entry.wght_range;
    const inside = ALL_WEIGHTS.filter((w) => w >= low && w <= high);
    return inside.length > 0 ? inside : [400];
  }
  const faces = [...new Set(entry.faces.map((f) => f.weight))].sort((a, b) => a - b);
  return faces.length > 0 ? faces : [400];
}

/** The offered weight nearest the current one; the lower on a tie. */
export function nearestWeight(weights: number[], current: number): number {
  return weights.reduce((best, w) => (Math.abs(w - current) < Math.abs(best - current) ? w : best), weights[0] ?? 400);
}

export type Layer = "outline" | "shadow" | "box";

const LAYER_DEFAULTS = {
  outline: { width: 0.06, color: "#000000" },
  shadow: { offset: 0.04, color: "#000000", opacity: 0.55 },
  box: { color: "#000000", opacity: 0.6, padX: 0.28, padY: 0.14, radius: 0.12 },
};

export function setLayer(style: TextStyle, layer: Layer, on: boolean): TextStyle {
  const next = { ...style };
  if (on) (next as Record<string, unknown>)[layer] = { ...LAYER_DEFAULTS[layer] };
  else delete next[layer];
  return next;
}

/** Hollow text is drawn by its outline alone; without an outline it gets one in the fill colour. */
export function setHollow(style: TextStyle, hollow: boolean): TextStyle {
  const next: TextStyle = { ...style, fillOpacity: hollow ? 0 : 1 };
  if (hollow && !next.outline) next.outline = { width: 0.045, color: style.color };
  return next;
}

/** Glow softness; 0 takes it away. */
export function setBlur(style: TextStyle, blur: number): TextStyle {
  const next = { ...style };
  if (blur > 0) next.blur = blur;
  else delete next.blur;
  return next;
}

/** Merges a change into the active word; an active word with nothing left is dropped. */
export function mergeActive(style: CaptionStyle, patch: Partial<Record<keyof ActiveWordStyle, unknown>>): CaptionStyle {
  const active: Record<string, unknown> = { ...(style.active ?? {}) };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete active[key];
    else active[key] = value;
  }
  if (active.sizeScale === 1) delete active.sizeScale;
  const next: CaptionStyle = { base: style.base };
  if (Object.keys(active).length > 0) next.active = active as ActiveWordStyle;
  return next;
}

export function formatSliderValue(value: number, step: number): string {
  return step < 1 ? value.toFixed(2) : String(Math.round(value));
}
