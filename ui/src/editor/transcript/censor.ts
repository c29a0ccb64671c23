// Censoring: which words count as censored, where they sound on the clip's
// timeline, and how a censored word is masked in captions.
import type { EditorDoc } from "../document";
import type { Span } from "../spans";
import { shownText, spanHolding, type ClipWord } from "./words";

/** Silence around a censored word, so its first and last sounds go too. */
export const CENSOR_PAD_MS = 40;

const WORD_CHAR = /[\p{L}\p{N}'\u2019-]/u;

function isWordChar(ch: string): boolean {
  return WORD_CHAR.test(ch);
}

/** Where the word proper lies in a text: from its first letter, digit, apostrophe or hyphen to its last. */
function coreBounds(chars: readonly string[]): [number, number] | null {
  let first = 0;
  while (first < chars.length && !isWordChar(chars[first]!)) first++;
  if (first === chars.length) return null;
  let last = chars.length - 1;
  while (!isWordChar(chars[last]!)) last--;
  return [first, last];
}

/** A word as censoring compares it: trimmed, plain apostrophes, no punctuation around it, lower case. */
export function normalForm(text: string): string {
  const chars = Array.from(text.trim().replaceAll("\u2019", "'"));
  const bounds = coreBounds(chars);
  return bounds ? chars.slice(bounds[0], bounds[1] + 1).join("").toLowerCase() : "";
}

export function censorSet(terms: readonly string[]): Set<string> {
  const set = new Set<string>();
  for (const term of terms) {
    const form = normalForm(term);
    if (form) set.add(form);
  }
  return set;
}

export function isCensored(text: string, set: ReadonlySet<string>): boolean {
  return set.size > 0 && set.has(normalForm(text));
}

/**
 * A censored word as captions show it: the first letters of the word proper
 * stay (two of four or more, one of two or three, none of one) and the rest
 * become asterisks; punctuation around it stays.
 */
export function maskWord(text: string): string {
  const chars = Array.from(text);
  const bounds = coreBounds(chars);
  if (!bounds) return text;
  const [first, last] = bounds;
  const n = last - first + 1;
  const keep = Math.min(Math.max(1, Math.min(2, n - 2)), n - 1);
  const core = chars.slice(first, first + keep).join("") + "*".repeat(n - keep);
  return chars.slice(0, first).join("") + core + chars.slice(last + 1).join("");
}

/**
 * The timeline ranges where censored words sound: each word whose middle is
 * played, widened a little on both sides and kept within its span; ranges
 * that touch or overlap become one.
 */
export function censoredSpans(
  words: readonly ClipWord[],
  spans: readonly Span[],
  edits: ReadonlyMap<number, string>,
  set: ReadonlySet<string>,
): { start: number; end: number }[] {
  if (set.size === 0) return [];
  const ranges: { start: number; end: number }[] = [];
  for (const word of words) {
    const i = spanHolding(spans, (word.start_ms + word.end_ms) / 2);
    if (i < 0 || !isCensored(shownText(word, edits), set)) continue;
    const span = spans[i]!;
    const from = Math.max(word.start_ms - CENSOR_PAD_MS, span.srcStart);
    const to = Math.min(word.end_ms + CENSOR_PAD_MS, span.srcEnd);
    if (to <= from) continue;
    ranges.push({ start: span.tlStart + from - span.srcStart, end: span.tlStart + to - span.srcStart });
  }
  ranges.sort((a, b) => a.start - b.start);
  const out: { start: number; end: number }[] = [];
  for (const r of ranges) {
    const last = out[out.length - 1];
    if (last && r.start <= last.end) last.end = Math.max(last.end, r.end);
    else out.push({ ...r });
  }
  return out;
}

/** Whether a timeline time lies in one of the (sorted) censored spans. */
export function censoredAt(spans: readonly { start: number; end: number }[], tl: number): boolean {
  return spans.some((s) => tl >= s.start && tl < s.end);
}

/** The clip's censored spans as the document has them: none unless the sound is censored. */
export function clipCensoredSpans(
  doc: Pick<EditorDoc, "censor" | "wordEdits">,
  spans: readonly Span[],
  words: readonly ClipWord[],
): { start: number; end: number }[] {
  if (!doc.censor.audio) return [];
  return censoredSpans(words, spans, doc.wordEdits, censorSet(doc.censor.terms));
}

/** A word's text in the captions: masked when it is censored and captions censoring is on. */
export function captionText(text: string, captions: boolean, set: ReadonlySet<string>): string {
  return captions && isCensored(text, set) ? maskWord(text) : text;
}
