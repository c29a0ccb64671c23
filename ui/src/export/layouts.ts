// The preset windows of each layout: the rectangles of the output frame a
// segment shows its source through until the user shapes them by hand.
import type { EditorWindow, Layout, Rect } from "../editor/document";

export interface Size {
  w: number;
  h: number;
}

/** The output frame's size: the ratio's two numbers, the source's size for "none", else 9:16. */
export function frameSize(ratio: string, source: Size | null): Size {
  const m = /^(\d+):(\d+)$/.exec(ratio);
  if (m && Number(m[1]) > 0 && Number(m[2]) > 0) return { w: Number(m[1]), h: Number(m[2]) };
  if (ratio === "none" && source && source.w > 0 && source.h > 0) return source;
  return { w: 9, h: 16 };
}

function window(frame: Rect): EditorWindow {
  return { frame, src: { cx: 0.5, cy: 0.5, zoom: 1, aspect: null }, keys: null, follows: null };
}

const strips = (landscape: boolean, first: number): Rect[] =>
  landscape
    ? [{ x: 0, y: 0, w: first, h: 1 }, { x: first, y: 0, w: 1 - first, h: 1 }]
    : [{ x: 0, y: 0, w: 1, h: first }, { x: 0, y: first, w: 1, h: 1 - first }];

export function presetWindows(layout: Layout, frame: Size, source: Size | null): EditorWindow[] {
  const a = frame.w / frame.h;
  const landscape = frame.w > frame.h;
  const whole: Rect = { x: 0, y: 0, w: 1, h: 1 };
  switch (layout) {
    case "Fit": {
      const src = source ?? frame;
      return [{ ...window(whole), contain: true, src: { cx: 0.5, cy: 0.5, zoom: 1, aspect: src.w / src.h } }];
    }
    case "Split":
      return strips(landscape, 0.5).map(window);
    case "Three":
      return (
        landscape
          ? [0, 1, 2].map((i) => ({ x: i / 3, y: 0, w: 1 / 3, h: 1 }))
          : [{ x: 0, y: 0, w: 1, h: 0.5 }, { x: 0, y: 0.5, w: 0.5, h: 0.5 }, { x: 0.5, y: 0.5, w: 0.5, h: 0.5 }]
      ).map(window);
    case "Four":
      return [
        { x: 0, y: 0, w: 0.5, h: 0.5 },
        { x: 0.5, y: 0, w: 0.5, h: 0.5 },
        { x: 0, y: 0.5, w: 0.5, h: 0.5 },
        { x: 0.5, y: 0.5, w: 0.5, h: 0.5 },
      ].map(window);
    case "Facecam": {
      // A square of 400/1080 of the shorter side, 48/1080 of it in from the top and right edges.
      const s = landscape ? 1 / a : 1;
      const w = (400 / 1080) * s;
      const margin = (48 / 1080) * s;
      return [window(whole), { ...window({ x: 1 - w - margin, y: margin * a, w, h: w * a }), kind: "facecam" }];
    }
    case "ScreenShare":
      return strips(landscape, 0.4).map(window);
    case "Gameplay":
      return strips(landscape, 0.3).map(window);
    default:
      return [window(whole)];
  }
}
