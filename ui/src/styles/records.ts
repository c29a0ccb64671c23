// The text and caption style records the interface writes and the renderer
// reads, the built-in styles, and their names.
import { t } from "../i18n";

export interface TextStyle {
  font: string;
  weight: number;
  uppercase?: boolean;
  color: string;
  fillOpacity?: number;
  outline?: { width: number; color: string };
  blur?: number;
  shadow?: { offset: number; color: string; opacity: number };
  box?: { color: string; opacity: number; padX: number; padY: number; radius: number };
  tracking?: number;
  rotation?: number;
}

export interface ActiveWordStyle {
  color?: string;
  outline?: { width: number; color: string };
  box?: { color: string; opacity: number; padX: number; padY: number; radius: number };
  sizeScale?: number;
}

export interface CaptionStyle {
  base: TextStyle;
  active?: ActiveWordStyle;
}

export interface BuiltInStyle<S> {
  id: string;
  style: S;
}

const outline = (width: number, color: string) => ({ width, color });
const shadow = (offset: number, color: string, opacity: number) => ({ offset, color, opacity });

export const BUILT_IN_CAPTION_STYLES: readonly BuiltInStyle<CaptionStyle>[] = [
  {
    id: "bold",
    style: {
      base: { font: "Anton", weight: 400, uppercase: true, color: "#ffffff", outline: outline(0.06, "#000000"), shadow: shadow(0.03, "#000000", 0.5), tracking: 0.01 },
      active: { color: "#ffd60a" },
    },
  },
  {
    id: "pop",
    style: {
      base: { font: "Montserrat", weight: 900, uppercase: true, color: "#ffffff", outline: outline(0.035, "#0b0f14"), tracking: -0.01 },
      active: { color: "#0b0f14", box: { color: "#f59e0b", opacity: 1, padX: 0.28, padY: 0.16, radius: 0.24 } },
    },
  },
  {
    id: "neon",
    style: {
      base: { font: "Poppins", weight: 800, uppercase: true, color: "#ffffff", outline: outline(0.05, "#22d3ee"), blur: 0.06, tracking: 0.03 },
      active: { outline: outline(0.06, "#f472b6") },
    },
  },
  {
    id: "comic",
    style: {
      base: { font: "Bangers", weight: 400, uppercase: true, color: "#ffd400", outline: outline(0.07, "#141414"), shadow: shadow(0.06, "#141414", 1) },
      active: { color: "#ffffff", sizeScale: 1.08 },
    },
  },
  {
    id: "clean",
    style: { base: { font: "Inter", weight: 600, color: "#ffffff", shadow: shadow(0.03, "#000000", 0.6) }, active: { color: "#f59e0b" } },
  },
  {
    id: "subtitle",
    style: { base: { font: "Archivo", weight: 500, color: "#f5f5f5", box: { color: "#000000", opacity: 0.62, padX: 0.26, padY: 0.12, radius: 0.1 } } },
  },
];

export const BUILT_IN_TEXT_STYLES: readonly BuiltInStyle<TextStyle>[] = [
  { id: "bold", style: { font: "Anton", weight: 400, uppercase: true, color: "#ffffff", outline: outline(0.07, "#000000"), shadow: shadow(0.04, "#000000", 0.55), tracking: 0.01 } },
  { id: "neon", style: { font: "Poppins", weight: 800, uppercase: true, color: "#ffffff", outline: outline(0.06, "#22d3ee"), blur: 0.07, tracking: 0.04 } },
  { id: "highlight", style: { font: "Montserrat", weight: 900, uppercase: true, color: "#0b0f14", box: { color: "#facc15", opacity: 1, padX: 0.3, padY: 0.14, radius: 0.16 }, tracking: -0.01 } },
  { id: "clean", style: { font: "Inter", weight: 600, color: "#ffffff", shadow: shadow(0.03, "#000000", 0.6) } },
  { id: "subtitle", style: { font: "Archivo", weight: 500, color: "#f5f5f5", box: { color: "#000000", opacity: 0.62, padX: 0.26, padY: 0.12, radius: 0.1 } } },
  { id: "comic", style: { font: "Bangers", weight: 400, uppercase: true, color: "#ffd400", outline: outline(0.075, "#141414"), shadow: shadow(0.07, "#141414", 1), rotation: -3 } },
  { id: "retro", style: { font: "Bebas Neue", weight: 400, uppercase: true, color: "#ffedd5", shadow: shadow(0.05, "#e11d48", 1), tracking: 0.16 } },
  { id: "hollow", style: { font: "Archivo", weight: 900, uppercase: true, color: "#ffffff", fillOpacity: 0, outline: outline(0.045, "#ffffff"), shadow: shadow(0.03, "#000000", 0.5), tracking: 0.02 } },
];

/** A fresh copy of a built-in caption style, so no caller can change the table. */
export function defaultCaptionStyle(): CaptionStyle {
  return structuredClone(BUILT_IN_CAPTION_STYLES[0]!.style);
}

/** Member-for-member equality; a member absent on both sides is ignored. */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) {
    const x = (a as Record<string, unknown>)[key];
    const y = (b as Record<string, unknown>)[key];
    if (x === undefined && y === undefined) continue;
    if (!sameRecord(x, y)) return false;
  }
  return true;
}

/** The built-in caption style this one equals, if any. */
export function builtInCaptionId(style: CaptionStyle | null | undefined): string | null {
  if (!style) return null;
  return BUILT_IN_CAPTION_STYLES.find((b) => sameRecord(b.style, style))?.id ?? null;
}

export function captionStyleName(style: CaptionStyle | null | undefined): string {
  const id = builtInCaptionId(style);
  if (id) return t(`presets.caption.${id}`);
  const font = style?.base?.font;
  return typeof font === "string" && font.trim() !== "" ? font : t("presets.caption.fallbackName");
}

/** The words of the sample line and which one is being spoken. */
export function sampleWords(): { words: string[]; active: number } {
  const words = t("presets.caption.sample").split(/\s+/).filter(Boolean);
  return { words, active: Math.max(0, Math.min(1, words.length - 1)) };
}

/** A six-digit colour below full opacity as rgb(r g b / a); anything else as given. */
export function colourWithOpacity(colour: string, opacity: number | undefined): string {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (!match || opacity === undefined || opacity >= 1) return colour;
  const [r, g, b] = match.slice(1).map((h) => parseInt(h, 16));
  return `rgb(${r} ${g} ${b} / ${opacity})`;
}
