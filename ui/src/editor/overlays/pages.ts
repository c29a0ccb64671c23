// Caption pages: the transcript's words placed on the clip's timeline and
// grouped into short pages, for the preview's caption and the export. A page
// holds at most four words of one transcript segment and one span, with no
// pause above a second inside it; lone punctuation joins the word before it;
// word edges are pulled off the silences around them.
import { createMemo, createRoot, type Accessor } from "solid-js";
import type { CaptionPage } from "../../export/plan";
import type { EditorTranscript, OpenedClip } from "../open";
import type { Silence, Span } from "../spans";
import type { Editor } from "../state";
import { captionText, censorSet } from "../transcript/censor";

export const PAGE_WORDS = 4;
export const PAGE_GAP_MS = 1000;
/** A silence this close after a word's start moves the start to its end. */
export const LEAD_SILENCE_MS = 250;
/** What a silence must leave of a word, and the least a trimmed word keeps. */
export const WORD_KEEP_MS = 80;
/** How long the last word of a page stays marked after it ends. */
export const ACTIVE_TAIL_MS = 150;

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

/**
 * The word's edges pulled off the silences that eat into it, never past the
 * word: the rule Get Clips pages by (the cases both follow are in
 * tests/preview_cases.json).
 */
export function trimWord(start: number, end: number, silences: readonly Silence[]): { start: number; end: number } {
  let s = start;
  let e = end;
  for (const silence of silences) {
    if (silence.start_ms >= e) break;
    if (silence.end_ms <= s) continue;
    if (silence.start_ms <= s && silence.end_ms >= e) continue;
    if (silence.start_ms <= s + LEAD_SILENCE_MS && silence.end_ms <= e - WORD_KEEP_MS) s = silence.end_ms;
    if (silence.end_ms >= e) e = Math.min(e, Math.max(silence.start_ms, s + WORD_KEEP_MS));
  }
  return { start: s, end: e };
}

/**
 * The index of the first span that holds source time t, or -1: a binary
 * search while the spans follow each other in the source (a long clip has
 * hundreds and its transcript thousands of words), else a scan.
 */
export function spanFinder(spans: readonly Span[]): (t: number) => number {
  const ordered = spans.every((s, i) => i === 0 || spans[i - 1]!.srcEnd <= s.srcStart);
  if (!ordered) return (t) => spans.findIndex((s) => s.srcStart <= t && t < s.srcEnd);
  return (t) => {
    let lo = 0;
    let hi = spans.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const s = spans[mid]!;
      if (t < s.srcStart) hi = mid - 1;
      else if (t >= s.srcEnd) lo = mid + 1;
      else return mid;
    }
    return -1;
  };
}

export interface PageInputs {
  transcript: EditorTranscript | null;
  spans: readonly Span[];
  silences: readonly Silence[];
  /** A word's caption text by its index in the whole transcript (edited, masked where censored). */
  captionText: (index: number, word: string) => string;
}

export function captionPages(inputs: PageInputs): CaptionPage[] {
  const pages: CaptionPage[] = [];
  let last: { segment: number; span: number } | null = null;
  let index = -1;
  const segments = inputs.transcript?.segments ?? [];
  const spanAt = spanFinder(inputs.spans);
  segments.forEach((segment, si) => {
    for (const word of segment.words) {
      index += 1;
      const text = inputs.captionText(index, word.word).trim();
      if (text === "") continue;
      const page = pages[pages.length - 1];
      if (!LETTER_OR_DIGIT.test(text)) {
        if (last?.segment === si && page) page.words[page.words.length - 1]!.text += text;
        continue;
      }
      const trimmed = trimWord(word.start_ms, word.end_ms, inputs.silences);
      const mid = (trimmed.start + trimmed.end) / 2;
      const spanIndex = spanAt(mid);
      if (spanIndex < 0) continue;
      const span = inputs.spans[spanIndex]!;
      const start = Math.max(trimmed.start, span.srcStart) - span.srcStart + span.tlStart;
      const end = Math.min(trimmed.end, span.srcEnd) - span.srcStart + span.tlStart;
      if (!(end > start)) continue;
      const joins =
        page !== undefined &&
        last?.segment === si &&
        last.span === spanIndex &&
        page.words.length < PAGE_WORDS &&
        start - page.words[page.words.length - 1]!.end <= PAGE_GAP_MS;
      if (joins) {
        page.words.push({ text, start, end });
        page.end = Math.max(page.end, end);
      } else {
        pages.push({ start, end, words: [{ text, start, end }] });
      }
      last = { segment: si, span: spanIndex };
    }
  });
  for (let i = 0; i + 1 < pages.length; i++) {
    const next = pages[i + 1]!.start;
    if (next - pages[i]!.end <= PAGE_GAP_MS) pages[i]!.end = next;
  }
  return pages.filter((p) => p.words.length > 0);
}

/** The page shown at timeline time t (start included, end excluded). */
export function pageAt(pages: readonly CaptionPage[], t: number): CaptionPage | null {
  return pages.find((p) => p.start <= t && t < p.end) ?? null;
}

/** The word being spoken at t, or -1. */
export function activeWord(page: CaptionPage, t: number): number {
  for (let i = page.words.length - 1; i >= 0; i--) {
    const w = page.words[i]!;
    if (w.start > t) continue;
    const until = i + 1 < page.words.length ? page.words[i + 1]!.start : Math.min(w.end + ACTIVE_TAIL_MS, page.end);
    return t < until ? i : -1;
  }
  return -1;
}

/** The caption's span on the timeline: the whole clip while full, else its range within the clip; null when empty. */
export function captionSpan(caption: { start: number; end: number; full: boolean }, duration: number): { start: number; end: number } | null {
  const start = caption.full ? 0 : Math.min(Math.max(caption.start, 0), duration);
  const end = caption.full ? duration : Math.min(Math.max(caption.end, 0), duration);
  return end > start ? { start, end } : null;
}

const cache = new WeakMap<object, Accessor<CaptionPage[]>>();

/**
 * The caption pages of an open editor, shared by the preview, the captions
 * menu and the export; made again only when the spans or the word edits
 * change.
 */
export function editorCaptionPages(editor: Editor, opened: Pick<OpenedClip, "transcript" | "silences">): Accessor<CaptionPage[]> {
  let pages = cache.get(editor);
  if (!pages) {
    pages = createRoot(() => {
      // Other changes of the document leave the word edits and censoring as they were.
      const wordEdits = createMemo(() => editor.doc().wordEdits);
      const censor = createMemo(() => editor.doc().censor);
      const censored = createMemo(() => censorSet(censor().terms));
      return createMemo(() => {
        const edits = wordEdits();
        const { captions } = censor();
        const set = censored();
        return captionPages({
          transcript: opened.transcript,
          spans: editor.spanTimes(),
          silences: opened.silences,
          captionText: (i, word) => captionText((edits.get(i) ?? word).trim(), captions, set),
        });
      });
    });
    cache.set(editor, pages);
  }
  return pages;
}
