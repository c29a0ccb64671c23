// The clip's words as the transcript panel sees them: every transcript word
// with its place in the whole transcript, which of them the clip keeps and
// where they play, the runs it leaves out, and the source ranges that cutting
// or bringing back words turns into.
import type { Range, Span } from "../spans";
import type { EditorTranscript } from "../open";
import { joinsWithoutSpace } from "../../styles/textLines";

/** One transcript word; `gi` counts from 0 over all transcript segments. */
export interface ClipWord {
  gi: number;
  /** Index of its transcript segment. */
  seg: number;
  text: string;
  start_ms: number;
  end_ms: number;
}

/** A word the clip plays, in play order. */
export interface KeptWord {
  word: ClipWord;
  /** Timeline time of its start. */
  tl: number;
  /** Index of the span that plays it. */
  span: number;
  /** Position among the kept words. */
  k: number;
}

/** Words of one transcript segment played one after another. */
export interface WordGroup {
  seg: number;
  tl: number;
  words: KeptWord[];
}

/** A run of left-out words, by global index [from, to]. */
export interface Gap {
  from: number;
  to: number;
}

export function wordsOf(transcript: EditorTranscript | null): ClipWord[] {
  const out: ClipWord[] = [];
  transcript?.segments.forEach((segment, seg) => {
    for (const w of segment.words ?? []) out.push({ gi: out.length, seg, text: w.word, start_ms: w.start_ms, end_ms: w.end_ms });
  });
  return out;
}

/** The span whose source range holds a time, or -1. */
export function spanHolding(spans: readonly Span[], src: number): number {
  return spans.findIndex((s) => src >= s.srcStart && src < s.srcEnd);
}

/** Index of the first word starting at or after a time (words in time order). */
function firstFrom(words: readonly ClipWord[], src: number): number {
  let lo = 0;
  let hi = words.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (words[mid]!.start_ms < src) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The words whose start lies in a span, in play order (spans walked in order). */
export function keptWords(words: readonly ClipWord[], spans: readonly Span[]): KeptWord[] {
  const out: KeptWord[] = [];
  spans.forEach((span, i) => {
    for (let n = firstFrom(words, span.srcStart); n < words.length && words[n]!.start_ms < span.srcEnd; n++) {
      const word = words[n]!;
      out.push({ word, tl: span.tlStart + word.start_ms - span.srcStart, span: i, k: out.length });
    }
  });
  return out;
}

/** Kept words grouped: a new group starts with each change of transcript segment. */
export function groupsOf(kept: readonly KeptWord[]): WordGroup[] {
  const groups: WordGroup[] = [];
  for (const kw of kept) {
    const last = groups[groups.length - 1];
    if (last && last.seg === kw.word.seg) last.words.push(kw);
    else groups.push({ seg: kw.word.seg, tl: kw.tl, words: [kw] });
  }
  return groups;
}

/**
 * The runs of left-out words around and between kept ones, keyed by the
 * position of the kept word they stand before (kept.length for the run after
 * the last one).
 */
export function gapsOf(kept: readonly KeptWord[], total: number): Map<number, Gap> {
  const gaps = new Map<number, Gap>();
  if (kept.length === 0) return gaps;
  let expected = 0;
  kept.forEach((kw, k) => {
    if (k > 0) expected = kept[k - 1]!.word.gi + 1;
    if (kw.word.gi > expected) gaps.set(k, { from: expected, to: kw.word.gi - 1 });
  });
  const last = kept[kept.length - 1]!.word.gi;
  if (last < total - 1) gaps.set(kept.length, { from: last + 1, to: total - 1 });
  return gaps;
}

/** The shown text of a word: its edit, else its trimmed transcript text. */
export function shownText(word: ClipWord, edits: ReadonlyMap<number, string>): string {
  return edits.get(word.gi) ?? word.text.trim();
}

/** The edits after a word's field is left: the trimmed text, or no edit when it is empty or the word's own. */
export function withWordEdit(edits: ReadonlyMap<number, string>, word: ClipWord, typed: string): Map<number, string> {
  const next = new Map(edits);
  const text = typed.trim();
  if (text === "" || text === word.text.trim()) next.delete(word.gi);
  else next.set(word.gi, text);
  return next;
}

/**
 * The source range that cutting kept words [a, b] (positions) removes: from
 * the end of the word before it in the same span (never past the first
 * word's start), else the span's own start, to the start of the word after
 * it in the same span, else the span's own end. So the silence before a
 * middle word stays and a cut at a segment's edge falls on the edge.
 */
export function removalRange(kept: readonly KeptWord[], spans: readonly Span[], a: number, b: number): Range | null {
  const first = kept[Math.min(a, b)];
  const last = kept[Math.max(a, b)];
  if (!first || !last) return null;
  const before = kept[first.k - 1];
  const after = kept[last.k + 1];
  const start = before && before.span === first.span ? Math.min(before.word.end_ms, first.word.start_ms) : spans[first.span]!.rawStart;
  const end = after && after.span === last.span ? after.word.start_ms : spans[last.span]!.rawEnd;
  return { start, end };
}

/**
 * The source range that bringing back words [from, to] (global indices, all
 * left out) adds: next to a kept word it starts or ends exactly on the edge
 * of that word's segment, so it joins that segment.
 */
export function additionRange(words: readonly ClipWord[], keptSpanOf: ReadonlyMap<number, number>, spans: readonly Span[], from: number, to: number): Range {
  const before = keptSpanOf.get(from - 1);
  const after = keptSpanOf.get(to + 1);
  return {
    start: before !== undefined ? spans[before]!.rawEnd : words[from]!.start_ms,
    end: after !== undefined ? spans[after]!.rawStart : words[to]!.end_ms,
  };
}

/** Global word index to the span that keeps it. */
export function keptSpans(kept: readonly KeptWord[]): Map<number, number> {
  return new Map(kept.map((kw) => [kw.word.gi, kw.span]));
}

/** The kept word playing at a timeline time: the last one starting at or before it, else -1. */
export function playingWord(kept: readonly KeptWord[], tl: number): number {
  let lo = 0;
  let hi = kept.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (kept[mid]!.tl <= tl) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** Chosen ranges of words kept sorted, merged where they overlap or touch (one word apart joins). */
export function mergeChosen(ranges: readonly Gap[]): Gap[] {
  const sorted = [...ranges].sort((x, y) => x.from - y.from);
  const out: Gap[] = [];
  for (const r of sorted) {
    const last = out[out.length - 1];
    if (last && r.from <= last.to + 1) last.to = Math.max(last.to, r.to);
    else out.push({ ...r });
  }
  return out;
}

export interface WordSpacing {
  /** The blank after the word. */
  gap: string;
  /** Padding on either side, left off where it is written together with its neighbour. */
  padStart: boolean;
  padEnd: boolean;
}

/** How a shown word meets its neighbours: Chinese and Japanese words are written together, without blank or padding between them. */
export function wordSpacing(prev: string | undefined, text: string, next: string | undefined): WordSpacing {
  const after = next !== undefined && joinsWithoutSpace(text, next);
  return { gap: after ? "" : " ", padStart: !(prev !== undefined && joinsWithoutSpace(prev, text)), padEnd: !after };
}
