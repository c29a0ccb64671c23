// Drawing a segment's windows onto the preview canvas: each window shows a
// crop of the preview video or, over its fill's range, of its B-roll media;
// facecam windows come last, clipped to a circle.
import type { Size } from "../../export/layouts";
import type { Broll, EditorWindow } from "../document";
import { drawOf, viewAt, type Draw } from "./geometry";

export interface Picture {
  source: CanvasImageSource;
  size: Size;
}

/** The media of a B-roll fill, or null while it is not ready. */
export type MediaOf = (broll: Broll) => Picture | null;

export interface WindowDraw {
  index: number;
  draw: Draw;
  picture: Picture;
  facecam: boolean;
  /** The window's own rectangle on the canvas. */
  box: { x: number; y: number; w: number; h: number };
}

/** Whether a fill shows at source time t. */
export const brollShows = (b: Broll | undefined, t: number): b is Broll => !!b && t >= b.start && t < b.end;

/** What each window draws at source time t, in drawing order (facecams last). */
export function composeWindows(windows: readonly EditorWindow[], t: number, canvas: Size, video: Picture | null, mediaOf: MediaOf): WindowDraw[] {
  const order = windows.map((w, index) => ({ w, index })).sort((a, b) => Number(a.w.kind === "facecam") - Number(b.w.kind === "facecam"));
  const out: WindowDraw[] = [];
  for (const { w, index } of order) {
    const facecam = w.kind === "facecam";
    const full = { x: w.frame.x * canvas.w, y: w.frame.y * canvas.h, w: w.frame.w * canvas.w, h: w.frame.h * canvas.h };
    // A facecam shows a square of its shorter side at its top left, as the export does.
    const side = Math.min(full.w, full.h);
    const box = facecam ? { x: full.x, y: full.y, w: side, h: side } : full;
    if (box.w <= 0 || box.h <= 0) continue;
    const fill = brollShows(w.broll, t) ? mediaOf(w.broll) : null;
    const picture = fill ?? video;
    if (!picture) continue;
    const view = fill ? viewAt(w.broll!.view, w.broll!.keys, t) : viewAt(w.src, w.keys, t);
    out.push({ index, draw: drawOf(view, picture.size, box, !!w.contain && !facecam), picture, facecam, box });
  }
  return out;
}

export function paint(g: CanvasRenderingContext2D, canvas: Size, draws: readonly WindowDraw[], outline: string): void {
  g.fillStyle = "#000";
  g.fillRect(0, 0, canvas.w, canvas.h);
  for (const d of draws) {
    const { draw: r, box } = d;
    g.save();
    if (d.facecam) {
      g.beginPath();
      g.arc(box.x + box.w / 2, box.y + box.h / 2, box.w / 2, 0, Math.PI * 2);
      g.clip();
    } else {
      g.beginPath();
      g.rect(box.x, box.y, box.w, box.h);
      g.clip();
    }
    try {
      g.drawImage(d.picture.source, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh);
    } catch {
      // A media element that lost its picture draws nothing this frame.
    }
    g.restore();
    g.strokeStyle = d.facecam ? "#fff" : outline;
    g.lineWidth = d.facecam ? 2 : 1;
    g.beginPath();
    if (d.facecam) g.arc(box.x + box.w / 2, box.y + box.h / 2, box.w / 2 - 1, 0, Math.PI * 2);
    else g.rect(box.x + 0.5, box.y + 0.5, box.w - 1, box.h - 1);
    g.stroke();
  }
}
