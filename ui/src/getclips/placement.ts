// Where a draggable block (the caption line, the logo) sits in the preview
// frame: snapping to the frame's edges and centre, keeping it inside, and
// shrinking it when it no longer fits. Positions are the block's centre as
// fractions of the frame.

export const SNAP_PX = 8;
const SNAP_TARGETS = [0, 0.5, 1];

/** One axis: the block's leading edge, trailing edge or centre snaps to 0, ½ or 1 (first match wins). */
export function snapAxis(centre: number, blockFraction: number, thresholdFraction: number): number {
  const half = blockFraction / 2;
  const anchors: Array<[number, number]> = [
    [centre - half, -half],
    [centre + half, half],
    [centre, 0],
  ];
  for (const [edge, offset] of anchors) {
    for (const target of SNAP_TARGETS) {
      if (Math.abs(edge - target) <= thresholdFraction) return target - offset;
    }
  }
  return centre;
}

/** Keeps the block inside the frame; a block as large as the frame or larger is centred. */
export function clampCentre(centre: number, blockFraction: number): number {
  if (blockFraction >= 1) return 0.5;
  const half = blockFraction / 2;
  return Math.min(1 - half, Math.max(half, centre));
}

export interface Box {
  width: number;
  height: number;
}

/** The dragged position: snapped per axis (8 px in that axis's fraction), then kept inside. */
export function dragPosition(pointer: { x: number; y: number }, block: Box, frame: Box): { x: number; y: number } {
  const bw = block.width / frame.width;
  const bh = block.height / frame.height;
  const x = snapAxis(pointer.x, bw, SNAP_PX / frame.width);
  const y = snapAxis(pointer.y, bh, SNAP_PX / frame.height);
  return { x: clampCentre(x, bw), y: clampCentre(y, bh) };
}

/** Caption font size in px for a size setting in a frame. */
export function captionFontPx(size: number, frame: Box): number {
  const s = Math.min(100, Math.max(0, size));
  return (0.06 + 0.0008 * s) * Math.min(frame.width, (frame.height * 9) / 16);
}

const OVERFLOW = 1.002;
const MOVE_EPSILON = 0.002;

export type AutoFit = { size: number } | { x: number; y: number } | null;

/**
 * What auto-fit does with a block: shrink it when it overflows the frame by
 * more than 0.2 %, else move it back inside when its clamped centre differs.
 */
export function autoFit(
  kind: "caption" | "logo",
  size: number,
  position: { x: number; y: number },
  block: Box,
  frame: Box,
): AutoFit {
  if (frame.width <= 0 || frame.height <= 0 || block.width <= 0 || block.height <= 0) return null;
  if (block.width > frame.width * OVERFLOW || block.height > frame.height * OVERFLOW) {
    const k = Math.min(frame.width / block.width, frame.height / block.height);
    const next =
      kind === "caption"
        ? Math.min(100, Math.max(10, Math.round(((0.06 + 0.0008 * size) * k - 0.06) / 0.0008)))
        : Math.min(40, Math.max(4, Math.floor(size * k)));
    return next < size ? { size: next } : null;
  }
  const x = clampCentre(position.x, block.width / frame.width);
  const y = clampCentre(position.y, block.height / frame.height);
  if (Math.abs(x - position.x) > MOVE_EPSILON || Math.abs(y - position.y) > MOVE_EPSILON) return { x, y };
  return null;
}

/** The frame's proportions: a ratio of two whole numbers, else the source's, else 4:3. */
export function frameAspect(ratio: string, source: Box | null): Box {
  const match = /^(\d+):(\d+)$/.exec(ratio);
  if (match && Number(match[1]) > 0 && Number(match[2]) > 0) return { width: Number(match[1]), height: Number(match[2]) };
  if (source && source.width > 0 && source.height > 0) return source;
  return { width: 4, height: 3 };
}
