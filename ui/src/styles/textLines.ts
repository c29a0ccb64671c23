// A text's display lines by the export's rules, so the preview breaks and
// orders them where the export does: paragraphs at line feeds, each wrapped
// greedily at white space only (a word is never broken, not even one of
// Chinese or Japanese characters, and one wider than the line stands alone),
// and every line laid out in the direction of its own first letter.

export type LineDirection = "ltr" | "rtl";

export interface TextLine {
  text: string;
  /** From the line's first letter; none for a line without letters (digits, signs). */
  dir: LineDirection | null;
}

/** Widths in pixels: of a word, and of the gap between two words. */
export interface LineMeasure {
  word(text: string): number;
  gap: number;
}

// The white space the export splits words at.
const SPACE = /[ \t\n\r\f\v\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
// Control characters the export drops from a text (a tab counts as a space).
const CONTROL = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/gu;
// Hebrew, Arabic, Syriac, Thaana, N'Ko ... and their presentation forms: right to left.
const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
const LETTER = /[\p{L}\p{N}]/u;
const DIGIT = /[0-9\u0660-\u0669\u06f0-\u06f9\uff10-\uff19]/u;

/** The direction of the text's first letter, or none without one. */
export function firstStrong(text: string): LineDirection | null {
  for (const c of text) {
    if (DIGIT.test(c) || !LETTER.test(c)) continue;
    return RIGHT_TO_LEFT.test(c) ? "rtl" : "ltr";
  }
  return null;
}

export function splitWords(paragraph: string): string[] {
  const words: string[] = [];
  let word = "";
  for (const c of paragraph) {
    if (SPACE.test(c)) {
      if (word) words.push(word);
      word = "";
    } else word += c;
  }
  if (word) words.push(word);
  return words;
}

/** Greedy lines of at most `max` pixels; a word wider than that stands alone. */
export function wrapWords(words: string[], measure: LineMeasure, max: number): string[] {
  const lines: string[] = [];
  let line: string | null = null;
  let width = 0;
  for (const word of words) {
    const w = measure.word(word);
    if (line === null) {
      line = word;
      width = w;
    } else if (width + measure.gap + w <= max) {
      line += ` ${word}`;
      width += w + measure.gap;
    } else {
      lines.push(line);
      line = word;
      width = w;
    }
  }
  if (line) lines.push(line);
  return lines;
}

/** The text's lines as the export draws them; a paragraph without words keeps an empty line. */
export function textLines(content: string, uppercase: boolean, measure: LineMeasure, max: number): TextLine[] {
  const lines: TextLine[] = [];
  for (const raw of content.split("\n")) {
    const cleaned = raw.replace(/\t/g, " ").replace(CONTROL, "");
    const words = splitWords(uppercase ? cleaned.toUpperCase() : cleaned);
    if (words.length === 0) lines.push({ text: "", dir: null });
    else for (const text of wrapWords(words, measure, max)) lines.push({ text, dir: firstStrong(text) });
  }
  return lines;
}
