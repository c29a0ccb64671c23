// Geometry of a segment's windows: where a view looks into its picture, how
// keyframes ease between views, how a window is split, moved and resized on
// the preview. Frames are fractions of the output frame; views are fractions
// of the picture they crop.
import { clamp, ZOOM_RANGE, type Ease, type EditorWindow, type Keyframe, type Layout, type Rect, type View } from "../document";
import type { Size } from "../../export/layouts";

export const MAX_WINDOWS = 6;
/** The smallest side of a window, as a fraction of the frame. */
export const MIN_SIDE = 0.1;
/** Pointer distance, in preview pixels, within which an edge snaps to 0, ½ or 1. */
export const SNAP_PX = 8;

export type Intent = "speaker" | "subject" | "center";

export const DEFAULT_VIEW: View = { cx: 0.5, cy: 0.5, zoom: 1, aspect: null };

export function defaultWindow(frame: Rect = { x: 0, y: 0, w: 1, h: 1 }): EditorWindow {
  return { frame, src: { ...DEFAULT_VIEW }, keys: null, follows: null };
}

/** What the follow planner is asked to show in each preset window of a layout, in window order. */
export function presetIntents(layout: Layout): Intent[] {
  switch (layout) {
    case "Fill":
      return ["speaker"];
    case "Fit":
      return ["center"];
    case "Split":
      return ["subject", "subject"];
    case "Three":
      return ["subject", "subject", "subject"];
    case "Four":
      return ["subject", "subject", "subject", "subject"];
    case "Facecam":
      return ["subject", "speaker"];
    case "ScreenShare":
    case "Gameplay":
      return ["speaker", "center"];
    default:
      return ["subject"];
  }
}

/** Width ÷ height of a window in output pixels. */
export function pixelAspect(frame: Rect, out: Size): number {
  return (frame.w * out.w) / (frame.h * out.h);
}

/** The aspect a window's picture is cut to: a facecam shows a square. */
export function windowAspect(w: EditorWindow, out: Size): number {
  return w.kind === "facecam" ? 1 : pixelAspect(w.frame, out);
}

/** The crop of a view in picture pixels: the largest rectangle of its aspect, divided by zoom, centred and kept inside. */
export function cropRect(view: View, picture: Size, aspect: number): Rect {
  const r = view.aspect ?? aspect;
  const W = picture.w;
  const H = picture.h;
  let w: number;
  let h: number;
  if (W / H > r) {
    h = H;
    w = H * r;
  } else {
    w = W;
    h = W / r;
  }
  const zoom = Math.max(view.zoom, 1e-6);
  w /= zoom;
  h /= zoom;
  const x = clamp(view.cx * W - w / 2, 0, Math.max(0, W - w));
  const y = clamp(view.cy * H - h / 2, 0, Math.max(0, H - h));
  return { x, y, w, h };
}

/** Zoom within 1..8 and the centre moved so that the crop stays inside the picture. */
export function normaliseView(view: View, picture: Size, aspect: number): View {
  const zoom = clamp(Number.isFinite(view.zoom) ? view.zoom : 1, ZOOM_RANGE.min, ZOOM_RANGE.max);
  const crop = cropRect({ ...view, zoom, cx: 0.5, cy: 0.5 }, picture, aspect);
  const halfW = crop.w / 2 / picture.w;
  const halfH = crop.h / 2 / picture.h;
  return { cx: clamp(view.cx, halfW, 1 - halfW), cy: clamp(view.cy, halfH, 1 - halfH), zoom, aspect: view.aspect };
}

export function ease(kind: Ease, f: number): number {
  switch (kind) {
    case "linear":
      return f;
    case "ease-in":
      return f * f;
    case "ease-out":
      return f * (2 - f);
    case "ease-in-out":
      return f * f * (3 - 2 * f);
    default:
      return 0;
  }
}

const lerp = (a: number, b: number, f: number) => a + (b - a) * f;

/** The view at source time t: the static view without keys, held outside them, eased by the later key between two. */
export function viewAt(src: View, keys: readonly Keyframe[] | null | undefined, t: number): View {
  if (!keys || keys.length === 0) return src;
  const first = keys[0]!;
  const last = keys[keys.length - 1]!;
  if (t <= first.t) return first.view;
  if (t >= last.t) return last.view;
  let i = 1;
  while (keys[i]!.t < t) i++;
  const a = keys[i - 1]!;
  const b = keys[i]!;
  if (b.ease === "none") return t >= b.t ? b.view : a.view;
  const f = ease(b.ease, (t - a.t) / (b.t - a.t));
  return {
    cx: lerp(a.view.cx, b.view.cx, f),
    cy: lerp(a.view.cy, b.view.cy, f),
    zoom: lerp(a.view.zoom, b.view.zoom, f),
    aspect: a.view.aspect !== null && b.view.aspect !== null ? lerp(a.view.aspect, b.view.aspect, f) : b.view.aspect,
  };
}

/** Where a picture goes on the canvas: the part of the picture and the rectangle it fills. */
export interface Draw {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  dx: number;
  dy: number;
  dw: number;
  dh: number;
}

/** The crop of a view as its window shows it: a letterboxed window the whole crop, any other cut further to the box's aspect, centred. */
function shownCrop(view: View, picture: Size, boxAspect: number, contain: boolean): Rect {
  let { x, y, w, h } = cropRect(view, picture, boxAspect);
  const a = w / h;
  if (!contain && Math.abs(a - boxAspect) > 1e-6) {
    if (boxAspect < a) {
      const nw = h * boxAspect;
      x += (w - nw) / 2;
      w = nw;
    } else {
      const nh = w / boxAspect;
      y += (h - nh) / 2;
      h = nh;
    }
  }
  return { x, y, w, h };
}

/** A shown crop drawn into `box`: letterboxed, centred inside it; any other filling it. */
function placed(crop: Rect, box: Rect, contain: boolean): Draw {
  const draw = { sx: crop.x, sy: crop.y, sw: crop.w, sh: crop.h };
  if (!contain) return { ...draw, dx: box.x, dy: box.y, dw: box.w, dh: box.h };
  const boxAspect = box.w / box.h;
  const a = crop.w / crop.h;
  const dw = a > boxAspect ? box.w : box.h * a;
  const dh = a > boxAspect ? box.w / a : box.h;
  return { ...draw, dx: box.x + (box.w - dw) / 2, dy: box.y + (box.h - dh) / 2, dw, dh };
}

/**
 * The crop a window shows at source time t, moved as the export moves it: the
 * first key's before the keys and the last key's after them; between two keys
 * their crops eased by the later key's ease, a crop of one size by its corner
 * and one that changes size by its zoom (the inverse of its width) and its
 * centre, which keeps it inside the picture.
 */
export function cropAt(src: View, keys: readonly Keyframe[] | null | undefined, t: number, picture: Size, boxAspect: number, contain: boolean): Rect {
  const at = (v: View) => shownCrop(v, picture, boxAspect, contain);
  if (!keys || keys.length === 0) return at(src);
  if (t <= keys[0]!.t) return at(keys[0]!.view);
  if (t >= keys[keys.length - 1]!.t) return at(keys[keys.length - 1]!.view);
  let i = 1;
  while (keys[i]!.t < t) i++;
  const a = keys[i - 1]!;
  const b = keys[i]!;
  if (b.ease === "none") return at(t >= b.t ? b.view : a.view);
  const f = ease(b.ease, (t - a.t) / (b.t - a.t));
  const ra = at(a.view);
  const rb = at(b.view);
  if (Math.abs(ra.w - rb.w) <= 0.5 && Math.abs(ra.h - rb.h) <= 0.5) return { x: lerp(ra.x, rb.x, f), y: lerp(ra.y, rb.y, f), w: ra.w, h: ra.h };
  const w = 1 / lerp(1 / ra.w, 1 / rb.w, f);
  const h = w * (ra.h / ra.w);
  const cx = clamp(lerp(ra.x + ra.w / 2, rb.x + rb.w / 2, f), w / 2, picture.w - w / 2);
  const cy = clamp(lerp(ra.y + ra.h / 2, rb.y + rb.h / 2, f), h / 2, picture.h - h / 2);
  return { x: cx - w / 2, y: cy - h / 2, w, h };
}

/**
 * How a window's picture at source time t is drawn into its rectangle `box`
 * (canvas pixels): a letterboxed window shows the whole crop centred inside
 * the box; any other window cuts the crop further to the box's aspect, centred.
 */
export function drawAt(src: View, keys: readonly Keyframe[] | null | undefined, t: number, picture: Size, box: Rect, contain: boolean): Draw {
  return placed(cropAt(src, keys, t, picture, box.w / box.h, contain), box, contain);
}

/**
 * The windows after adding one: the largest window that is no facecam and can
 * be halved (lower index first on ties) keeps its first half, a new default
 * window takes the second. Null when nothing can be split or 6 windows exist.
 */
export function splitForNew(windows: readonly EditorWindow[], out: Size): EditorWindow[] | null {
  if (windows.length >= MAX_WINDOWS) return null;
  const order = windows
    .map((w, i) => ({ w, i }))
    .filter(({ w }) => w.kind !== "facecam")
    .sort((a, b) => b.w.frame.w * b.w.frame.h - a.w.frame.w * a.w.frame.h || a.i - b.i);
  for (const { w, i } of order) {
    const f = w.frame;
    const wide = f.w * out.w >= f.h * out.h;
    for (const across of wide ? [true, false] : [false, true]) {
      const side = across ? f.w : f.h;
      if (side / 2 < MIN_SIDE - 1e-9) continue;
      const first: Rect = across ? { ...f, w: f.w / 2 } : { ...f, h: f.h / 2 };
      const second: Rect = across ? { ...f, x: f.x + f.w / 2, w: f.w / 2 } : { ...f, y: f.y + f.h / 2, h: f.h / 2 };
      const next = windows.slice();
      next[i] = { ...w, frame: first };
      next.push(defaultWindow(second));
      return next;
    }
  }
  return null;
}

const GUIDES = [0, 0.5, 1];

/** The guide within `tolerance` of a value, if any. */
function guideNear(value: number, tolerance: number): number | null {
  for (const g of GUIDES) if (Math.abs(value - g) <= tolerance) return g;
  return null;
}

/** One axis of a moved window: its low edge, high edge or centre (in that order) snaps to a guide. */
function snapAxis(start: number, size: number, tolerance: number): number {
  const low = guideNear(start, tolerance);
  if (low !== null) return low;
  const high = guideNear(start + size, tolerance);
  if (high !== null) return high - size;
  const mid = guideNear(start + size / 2, tolerance);
  if (mid !== null) return mid - size / 2;
  return start;
}

/** A window moved by (dx, dy) frame fractions on a preview of `px` pixels, snapped and kept inside. */
export function moveFrame(frame: Rect, dx: number, dy: number, px: Size): Rect {
  const x = snapAxis(frame.x + dx, frame.w, SNAP_PX / px.w);
  const y = snapAxis(frame.y + dy, frame.h, SNAP_PX / px.h);
  return { ...frame, x: clamp(x, 0, 1 - frame.w), y: clamp(y, 0, 1 - frame.h) };
}

export type Corner = "nw" | "ne" | "sw" | "se";

/**
 * A window resized by dragging one corner to `p` (frame fractions): the
 * opposite corner stays, the dragged one snaps to a guide, each side stays at
 * least 0.1 and inside the frame. A facecam window stays square in output pixels.
 */
export function resizeFrame(frame: Rect, corner: Corner, p: { x: number; y: number }, px: Size, out: Size, facecam: boolean): Rect {
  const left = corner === "nw" || corner === "sw";
  const top = corner === "nw" || corner === "ne";
  const ax = left ? frame.x + frame.w : frame.x;
  const ay = top ? frame.y + frame.h : frame.y;
  const snap = (v: number, tolerance: number) => guideNear(v, tolerance) ?? v;
  if (facecam) {
    // Side in output pixels: the larger of the two pointer distances.
    const a = out.w / out.h;
    const dxFrac = Math.abs(p.x - ax);
    const dyAsW = Math.abs(p.y - ay) / a;
    const roomW = left ? ax : 1 - ax;
    const roomH = (top ? ay : 1 - ay) / a;
    const minW = Math.max(MIN_SIDE, MIN_SIDE / a);
    const w = clamp(Math.max(dxFrac, dyAsW), Math.min(minW, roomW, roomH), Math.min(roomW, roomH));
    const h = w * a;
    return { x: left ? ax - w : ax, y: top ? ay - h : ay, w, h };
  }
  const px2 = snap(clamp(p.x, 0, 1), SNAP_PX / px.w);
  const py2 = snap(clamp(p.y, 0, 1), SNAP_PX / px.h);
  const w = left ? clamp(ax - px2, MIN_SIDE, ax) : clamp(px2 - ax, MIN_SIDE, 1 - ax);
  const h = top ? clamp(ay - py2, MIN_SIDE, ay) : clamp(py2 - ay, MIN_SIDE, 1 - ay);
  return { x: left ? ax - w : ax, y: top ? ay - h : ay, w, h };
}

export const sameRect = (a: Rect, b: Rect) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
