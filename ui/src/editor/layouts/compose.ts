// What each window of a segment shows on the preview: a crop of the preview
// video or, over its fill's range, of its B-roll media, placed so that the
// crop lands on the window's rectangle. The preview shows every picture as an
// element scaled and clipped by the compositor, so per frame only these
// numbers change; facecam windows come last, clipped to a circle.
import type { Size } from "../../export/layouts";
import type { Broll, EditorWindow } from "../document";
import { drawAt, type Draw } from "./geometry";

/** The preview video, or the fill whose media a window shows. */
export type PictureKey = "source" | Broll;

export interface WindowDraw {
  index: number;
  draw: Draw;
  picture: PictureKey;
  /** The picture's own size in pixels. */
  size: Size;
  facecam: boolean;
  /** The window's own rectangle in the frame. */
  box: { x: number; y: number; w: number; h: number };
}

/** Whether a fill shows at source time t. */
export const brollShows = (b: Broll | undefined, t: number): b is Broll => !!b && t >= b.start && t < b.end;

/**
 * What each window shows at source time t, in drawing order (facecams last).
 * `fillSize` is null while a fill's media is not ready: the window then shows
 * the preview video, as it does outside the fill.
 */
export function composeWindows(
  windows: readonly EditorWindow[],
  t: number,
  frame: Size,
  source: Size | null,
  fillSize: (b: Broll) => Size | null,
): WindowDraw[] {
  const order = windows.map((w, index) => ({ w, index })).sort((a, b) => Number(a.w.kind === "facecam") - Number(b.w.kind === "facecam"));
  const out: WindowDraw[] = [];
  for (const { w, index } of order) {
    const facecam = w.kind === "facecam";
    const full = { x: w.frame.x * frame.w, y: w.frame.y * frame.h, w: w.frame.w * frame.w, h: w.frame.h * frame.h };
    // A facecam shows a square of its shorter side at its top left, as the export does.
    const side = Math.min(full.w, full.h);
    const box = facecam ? { x: full.x, y: full.y, w: side, h: side } : full;
    if (box.w <= 0 || box.h <= 0) continue;
    const fill = brollShows(w.broll, t) ? fillSize(w.broll) : null;
    const size = fill ?? source;
    if (!size || size.w <= 0 || size.h <= 0) continue;
    const [view, keys] = fill ? [w.broll!.view, w.broll!.keys] : [w.src, w.keys];
    const draw = drawAt(view, keys, t, size, box, !!w.contain && !facecam);
    out.push({ index, draw, picture: fill ? w.broll! : "source", size, facecam, box });
  }
  return out;
}

export interface Placement {
  /** The part of the window the crop covers (a letterboxed crop leaves bars), relative to the window. */
  clip: { x: number; y: number; w: number; h: number };
  /** The picture at its own size, moved and scaled so that the crop fills `clip`, relative to `clip`. */
  transform: { x: number; y: number; sx: number; sy: number };
}

/** Where a window's picture element goes: the crop's source rectangle mapped onto its draw rectangle. */
export function placement(d: WindowDraw): Placement {
  const r = d.draw;
  const sx = r.dw / r.sw;
  const sy = r.dh / r.sh;
  const clip = { x: r.dx - d.box.x, y: r.dy - d.box.y, w: r.dw, h: r.dh };
  return { clip, transform: { x: -r.sx * sx, y: -r.sy * sy, sx, sy } };
}
