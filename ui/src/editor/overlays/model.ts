// The overlay items of the document (colour effects, texts, the caption and
// watermarks): adding, updating and finding what shows at a time. Every
// function returns a new document, or null when the change is refused, and
// leaves the one it was given untouched.
import type { CaptionStyle, TextStyle } from "../../styles/records";
import { clamp, TEXT_SIZE, WATERMARK_SIZE, type Caption, type ColorFx, type EditorDoc, type TextItem, type Watermark } from "../document";
import type { Range } from "../spans";

export const TEXT_TRACKS = [0, 1, 2] as const;
export const CAPTION_PLACE = { x: 0.5, y: 0.82, size: 50 } as const;
export const TEXT_PLACE = { x: 0.5, y: 0.5, size: 50 } as const;
export const WATERMARK_PLACE = { x: 0.85, y: 0.08, size: 12, opacity: 100 } as const;
export const OPACITY = { min: 0, max: 100 } as const;

const overlaps = (a: Range, b: { start: number; end: number }) => a.start < b.end && b.start < a.end;
const contains = (item: { start: number; end: number }, t: number) => item.start <= t && t <= item.end;
const replaceAt = <T>(list: readonly T[], index: number, item: T): T[] => list.map((x, i) => (i === index ? item : x));

/** The history key of an item's change: the kind, its index and the changed fields sorted. */
export function changeKey(kind: "fx" | "text" | "watermark", index: number, patch: object): string;
export function changeKey(kind: "caption", patch: object): string;
export function changeKey(kind: string, a: number | object, b?: object): string {
  const fields = (patch: object) => Object.keys(patch).sort().join(",");
  return typeof a === "number" ? `${kind}:${a}:${fields(b ?? {})}` : `${kind}:${fields(a)}`;
}

/** The largest item id in the document (texts and watermarks), 0 without any. */
export function largestId(doc: EditorDoc): number {
  return Math.max(0, ...doc.texts.map((x) => x.id), ...doc.watermarks.map((x) => x.id));
}

// ---- colour effects ---------------------------------------------------------

export function addColorFx(doc: EditorDoc, effect: string, range: Range): EditorDoc | null {
  if (!(range.end > range.start)) return null;
  return { ...doc, colorFx: [...doc.colorFx, { effect, start: range.start, end: range.end }] };
}

export function updateColorFx(doc: EditorDoc, index: number, patch: Partial<ColorFx>): EditorDoc | null {
  const fx = doc.colorFx[index];
  if (!fx) return null;
  const next = { ...fx, ...patch };
  if (!(next.end > next.start)) return null;
  return { ...doc, colorFx: replaceAt(doc.colorFx, index, next) };
}

/** The effect showing at t: the last in list order whose range holds it (ends included). */
export function colorFxAt(effects: readonly ColorFx[], t: number): ColorFx | null {
  for (let i = effects.length - 1; i >= 0; i--) if (contains(effects[i]!, t)) return effects[i]!;
  return null;
}

// ---- texts ------------------------------------------------------------------

/** The first track with no text over the range, else the last one. */
export function freeTrack(texts: readonly TextItem[], range: Range): 0 | 1 | 2 {
  return TEXT_TRACKS.find((track) => !texts.some((x) => x.track === track && overlaps(range, x))) ?? 2;
}

export function addText(doc: EditorDoc, id: number, range: Range, style: TextStyle, content: string): EditorDoc | null {
  if (!(range.end > range.start)) return null;
  const text: TextItem = { id, track: freeTrack(doc.texts, range), start: range.start, end: range.end, content, style: structuredClone(style), ...TEXT_PLACE };
  return { ...doc, texts: [...doc.texts, text] };
}

export function updateText(doc: EditorDoc, index: number, patch: Partial<Omit<TextItem, "id">>): EditorDoc | null {
  const text = doc.texts[index];
  if (!text) return null;
  const next: TextItem = { ...text, ...patch };
  next.track = clamp(Math.round(next.track), 0, 2) as 0 | 1 | 2;
  next.size = clamp(next.size, TEXT_SIZE.min, TEXT_SIZE.max);
  if (!(next.end > next.start)) return null;
  return { ...doc, texts: replaceAt(doc.texts, index, next) };
}

/** Per track, the last text holding t; in track order. */
export function textsAt(texts: readonly TextItem[], t: number): { text: TextItem; index: number }[] {
  const shown: { text: TextItem; index: number }[] = [];
  for (const track of TEXT_TRACKS) {
    for (let i = texts.length - 1; i >= 0; i--) {
      const text = texts[i]!;
      if (text.track === track && contains(text, t)) {
        shown.push({ text, index: i });
        break;
      }
    }
  }
  return shown;
}

/** Content typed in place: trailing white space dropped; null when nothing is left. */
export function editedContent(typed: string): string | null {
  const kept = typed.replace(/\s+$/u, "");
  return kept.trim() === "" ? null : kept;
}

// ---- the caption ------------------------------------------------------------

/** Restyles the caption, keeping its place, size and range; without one, adds it over the whole clip. */
export function addCaption(doc: EditorDoc, style: CaptionStyle, duration: number): EditorDoc {
  const styled = structuredClone(style);
  if (doc.caption) return { ...doc, caption: { ...doc.caption, style: styled } };
  return { ...doc, caption: { start: 0, end: duration, full: true, style: styled, ...CAPTION_PLACE } };
}

export function updateCaption(doc: EditorDoc, patch: Partial<Omit<Caption, "full">>): EditorDoc | null {
  if (!doc.caption) return null;
  const next: Caption = { ...doc.caption, ...patch };
  if ("start" in patch || "end" in patch) next.full = false;
  next.size = clamp(next.size, TEXT_SIZE.min, TEXT_SIZE.max);
  if (!(next.end > next.start)) return null;
  return { ...doc, caption: next };
}

// ---- watermarks -------------------------------------------------------------

export function addWatermark(doc: EditorDoc, id: number, path: string, range: Range): EditorDoc | null {
  if (!(range.end > range.start)) return null;
  return { ...doc, watermarks: [...doc.watermarks, { id, path, start: range.start, end: range.end, ...WATERMARK_PLACE }] };
}

export function updateWatermark(doc: EditorDoc, index: number, patch: Partial<Omit<Watermark, "id">>): EditorDoc | null {
  const mark = doc.watermarks[index];
  if (!mark) return null;
  const next: Watermark = { ...mark, ...patch };
  next.size = clamp(Math.round(next.size), WATERMARK_SIZE.min, WATERMARK_SIZE.max);
  next.opacity = clamp(Math.round(next.opacity), OPACITY.min, OPACITY.max);
  if (!(next.end > next.start)) return null;
  return { ...doc, watermarks: replaceAt(doc.watermarks, index, next) };
}

/** The watermark showing at t: the last holding it. */
export function watermarkAt(marks: readonly Watermark[], t: number): { mark: Watermark; index: number } | null {
  for (let i = marks.length - 1; i >= 0; i--) if (contains(marks[i]!, t)) return { mark: marks[i]!, index: i };
  return null;
}
