// Where a tour card goes beside its target: the step's side if there is room,
// else the opposite side, else the two perpendicular ones; always kept inside
// the window.

export type Side = "top" | "bottom" | "left" | "right";
export type Align = "start" | "center" | "end";

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

/** Distance between the highlight's edge and the card. */
export const CARD_GAP = 12;
/** The highlight is the target's box grown by this much on every side. */
export const HIGHLIGHT_PAD = 8;
/** The card stays this far inside the window. */
export const VIEWPORT_MARGIN = 16;

export function parsePlacement(placement: string | undefined): { side: Side; align: Align } {
  const [side, align] = (placement ?? "bottom").split("-") as [string, string | undefined];
  const validSide = (["top", "bottom", "left", "right"] as const).find((s) => s === side) ?? "bottom";
  const validAlign = (["start", "end"] as const).find((a) => a === align) ?? "center";
  return { side: validSide, align: validAlign };
}

const OPPOSITE: Record<Side, Side> = { top: "bottom", bottom: "top", left: "right", right: "left" };
const PERPENDICULAR: Record<Side, [Side, Side]> = {
  top: ["right", "left"],
  bottom: ["right", "left"],
  left: ["bottom", "top"],
  right: ["bottom", "top"],
};

export function growRect(rect: Rect, by: number): Rect {
  return { top: rect.top - by, left: rect.left - by, width: rect.width + 2 * by, height: rect.height + 2 * by };
}

function fits(side: Side, hole: Rect, card: Size, viewport: Size): boolean {
  const m = VIEWPORT_MARGIN;
  switch (side) {
    case "top":
      return hole.top - CARD_GAP - card.height >= m;
    case "bottom":
      return hole.top + hole.height + CARD_GAP + card.height <= viewport.height - m;
    case "left":
      return hole.left - CARD_GAP - card.width >= m;
    case "right":
      return hole.left + hole.width + CARD_GAP + card.width <= viewport.width - m;
  }
}

function alignAlong(start: number, length: number, cardLength: number, align: Align): number {
  if (align === "start") return start;
  if (align === "end") return start + length - cardLength;
  return start + (length - cardLength) / 2;
}

const clamp = (value: number, min: number, max: number) => Math.max(min, Math.min(value, Math.max(min, max)));

export function placeCard(
  target: Rect,
  card: Size,
  viewport: Size,
  placement?: string,
): { top: number; left: number; side: Side } {
  const { side: wanted, align } = parsePlacement(placement);
  const hole = growRect(target, HIGHLIGHT_PAD);
  const order: Side[] = [wanted, OPPOSITE[wanted], ...PERPENDICULAR[wanted]];
  const side = order.find((s) => fits(s, hole, card, viewport)) ?? wanted;
  let top: number;
  let left: number;
  if (side === "top" || side === "bottom") {
    top = side === "top" ? hole.top - CARD_GAP - card.height : hole.top + hole.height + CARD_GAP;
    left = alignAlong(hole.left, hole.width, card.width, align);
  } else {
    left = side === "left" ? hole.left - CARD_GAP - card.width : hole.left + hole.width + CARD_GAP;
    top = alignAlong(hole.top, hole.height, card.height, align);
  }
  const m = VIEWPORT_MARGIN;
  return {
    top: clamp(top, m, viewport.height - m - card.height),
    left: clamp(left, m, viewport.width - m - card.width),
    side,
  };
}
