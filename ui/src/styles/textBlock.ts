// How a caption or text block is laid out in its frame, by the export's
// rules: its em, the width at which its lines wrap (88 % of the frame; a
// background box's padding lies outside it) and its line pitch. The previews
// give these to the browser, which lays the lines out.
import type { JSX } from "solid-js";
import { captionFontPx, type Box } from "../getclips/placement";
import type { TextStyle } from "./records";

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

/** The block's font size and its widest: the lines' wrap width with the box's padding on both sides. */
export function blockStyle(size: number, frame: Box, box: TextStyle["box"]): JSX.CSSProperties {
  const m = textMetrics(size, frame);
  const pad = box ? box.padX * m.em : 0;
  return { "font-size": `${m.em}px`, "max-width": `${m.wrap + 2 * pad}px` };
}
