// How a caption or text block is laid out in its frame, by the export's
// rules: its em, the width at which its lines wrap (88 % of the frame; a
// background box's padding lies outside it), its line pitch, and the spoken
// word's slab. A text's lines are broken by the export's rules (textLines.ts);
// the browser lays out what they are given.
import type { JSX } from "solid-js";
import { captionFontPx, type Box } from "../getclips/placement";
import type { CaptionStyle, TextStyle } from "./records";

/** Line pitch in em. */
export const LINE_HEIGHT = 1.15;
/** Lines wrap at this fraction of the frame's width. */
const WRAP_FRACTION = 0.88;

export interface TextMetrics {
  /** Pixels to the em. */
  em: number;
  /** The widest a line may be, in pixels. */
  wrap: number;
  pitch: number;
}

export function textMetrics(size: number, frame: Box): TextMetrics {
  const em = captionFontPx(size, frame);
  return { em, wrap: WRAP_FRACTION * frame.width, pitch: LINE_HEIGHT * em };
}

/** Where a text's lines wrap: pixels to the em and the widest a line may be. */
export function textWrap(size: number, frame: Box): { em: number; max: number } {
  const m = textMetrics(size, frame);
  return { em: m.em, max: m.wrap };
}

/** The block's font size and its widest: the lines' wrap width with the box's padding on both sides. */
export function blockStyle(size: number, frame: Box, box: TextStyle["box"]): JSX.CSSProperties {
  const m = textMetrics(size, frame);
  const pad = box ? box.padX * m.em : 0;
  return { "font-size": `${m.em}px`, "max-width": `${m.wrap + 2 * pad}px` };
}

/**
 * The room a caption leaves in every gap between its words for the spoken
 * word's slab, in em: the slab's padding. The export widens every gap by it,
 * so no word moves as the slab goes from word to word.
 */
export const captionGap = (style: CaptionStyle): number => style.active?.box?.padX ?? 0;

/**
 * The spoken word's slab, in em from the top of its line: over the capitals'
 * height with its padding above and below, as the export draws it from the
 * baseline. Font metrics are fractions of the font size.
 */
export function activeSlab(m: { ascent: number; descent: number; cap: number }, box: { padY: number }): { top: number; height: number } {
  return { top: (LINE_HEIGHT - (m.ascent + m.descent)) / 2 + m.ascent - m.cap - box.padY, height: m.cap + 2 * box.padY };
}
