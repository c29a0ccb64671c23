// A text's display lines by the export's rules, so the preview breaks and
// orders them where the export does: paragraphs at line feeds, each wrapped
// greedily at white space; a word wider than the line takes lines of its own,
// broken in Chinese and Japanese between characters (never before a closing
// mark or small kana, never after an opening mark) and in Thai, Lao, Myanmar
// and Khmer between the words a dictionary finds. Every line is laid out in
// the direction of its own first letter.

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

// Han, kana, their signs and full-width forms: a line may break on either side.
const CJK = /[\u2e80-\u2fdf\u3000-\u30ff\u3100-\u312f\u31c0-\u33ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef\u{20000}-\u{3ffff}]/u;
// Closing marks, iteration marks, the long vowel mark, small kana and the Thai repetition and abbreviation marks never begin a line.
const NO_START =
  "!%),.:;?]}\u00a2\u00b0\u2019\u201d\u2030\u2032\u2033\u2026\u2025\u203c\u2047\u2048\u2049" +
  "\u3001\u3002\u3005\u3009\u300b\u300d\u300f\u3011\u3015\u3017\u3019\u301b\u301c\u301e\u301f\u303b" +
  "\u3041\u3043\u3045\u3047\u3049\u3063\u3083\u3085\u3087\u308e\u3095\u3096\u309b\u309c\u309d\u309e" +
  "\u30a0\u30a1\u30a3\u30a5\u30a7\u30a9\u30c3\u30e3\u30e5\u30e7\u30ee\u30f5\u30f6\u30fb\u30fc\u30fd\u30fe" +
  "\u31f0\u31f1\u31f2\u31f3\u31f4\u31f5\u31f6\u31f7\u31f8\u31f9\u31fa\u31fb\u31fc\u31fd\u31fe\u31ff" +
  "\u0e2f\u0e46" +
  "\uff01\uff05\uff09\uff0c\uff0e\uff1a\uff1b\uff1f\uff3d\uff5d\uff60\uff61\uff63\uff64\uff65\uff9e\uff9f";
// Opening marks never end one.
const NO_END = "([{\u2018\u201c\u3008\u300a\u300c\u300e\u3010\u3014\u3016\u3018\u301a\u301d\uff08\uff3b\uff5b\uff5f\uff62";
// Characters that belong to the one before: combining marks, joiners, variation selectors, emoji modifiers.
const EXTENDS = /[\u0300-\u036f\u1ab0-\u1aff\u20d0-\u20ff\u200c\u200d\ufe00-\ufe0f\u3099\u309a\u{1f3fb}-\u{1f3ff}\u{e0100}-\u{e01ef}]/u;

function breaksBetween(before: string, after: string): boolean {
  if (!CJK.test(before) && !CJK.test(after)) return false;
  return !EXTENDS.test(after) && !NO_START.includes(after) && !NO_END.includes(before) && before !== "\u200d";
}

// Thai, Lao, Myanmar and Khmer: written without spaces between words, which only a dictionary finds.
const UNSPACED = /[\u0e00-\u0eff\u1000-\u109f\u1780-\u17ff]/u;
let dictionary: Intl.Segmenter | undefined;

/** The UTF-16 offsets of `word` where the dictionary puts a word boundary. */
function dictionaryBoundaries(word: string): Set<number> {
  dictionary ??= new Intl.Segmenter(undefined, { granularity: "word" });
  return new Set([...dictionary.segment(word)].map((s) => s.index));
}

function breaksBetweenWords(before: string, after: string, boundary: boolean): boolean {
  return boundary && UNSPACED.test(before) && UNSPACED.test(after) && !EXTENDS.test(after) && !NO_START.includes(after);
}

/** Whether two caption words follow each other without a space, as Chinese and Japanese are written. */
export function joinsWithoutSpace(before: string, after: string): boolean {
  const last = [...before].pop();
  const first = [...after][0];
  return last !== undefined && first !== undefined && CJK.test(last) && CJK.test(first);
}

/** The blank after a word before the next one: none where they join without a space; a blank after the last. */
export function wordGap(word: string, next: string | undefined): string {
  return next !== undefined && joinsWithoutSpace(word, next) ? "" : " ";
}

/** A word's pieces between the places a line may break inside it (Chinese, Japanese, Thai, Lao, Myanmar, Khmer). */
export function breakWord(word: string): string[] {
  const pieces: string[] = [];
  const boundaries = UNSPACED.test(word) ? dictionaryBoundaries(word) : new Set<number>();
  let before = "";
  let at = 0;
  for (const c of word) {
    if (pieces.length === 0 || breaksBetween(before, c) || breaksBetweenWords(before, c, boundaries.has(at))) pieces.push(c);
    else pieces[pieces.length - 1] += c;
    before = c;
    at += c.length;
  }
  return pieces;
}

/** A word's pieces filled greedily into lines of at most `max` pixels; a piece wider than that stands alone. */
function wrapPieces(pieces: string[], measure: LineMeasure, max: number): string[] {
  const lines: string[] = [];
  let width = 0;
  for (const piece of pieces) {
    const w = measure.word(piece);
    if (lines.length > 0 && width + w <= max) {
      lines[lines.length - 1] += piece;
      width += w;
    } else {
      lines.push(piece);
      width = w;
    }
  }
  return lines;
}

/** Greedy lines of at most `max` pixels; a word wider than that stands on lines of its own, broken where `breakWord` allows. */
export function wrapWords(words: string[], measure: LineMeasure, max: number): string[] {
  const lines: string[] = [];
  let line: string | null = null;
  let width = 0;
  for (const word of words) {
    const w = measure.word(word);
    if (w > max) {
      if (line !== null) lines.push(line);
      lines.push(...wrapPieces(breakWord(word), measure, max));
      line = null;
    } else if (line === null) {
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
