import { describe, expect, it } from "vitest";
import type { EditorTranscript } from "../open";
import type { Silence, Span } from "../spans";
import { activeWord, captionPages, captionSpan, pageAt, spanFinder } from "./pages";

function spans(...ranges: [number, number][]): Span[] {
  let tl = 0;
  return ranges.map(([a, b]) => {
    const span: Span = { srcStart: a, srcEnd: b, rawStart: a, rawEnd: b, tlStart: tl, tlEnd: tl + b - a, layout: "Fill", windows: null };
    tl += b - a;
    return span;
  });
}

/** Transcript segments of [word, start, end]. */
function transcript(...segments: [string, number, number][][]): EditorTranscript {
  return { segments: segments.map((words) => ({ text: "", start_ms: 0, end_ms: 0, words: words.map(([word, start_ms, end_ms]) => ({ word, start_ms, end_ms })) })) };
}

const asWritten = (_: number, word: string) => word;
const pagesOf = (t: EditorTranscript, kept = spans([0, 100_000]), silences: Silence[] = [], captionText = asWritten) =>
  captionPages({ transcript: t, spans: kept, silences, captionText });
const texts = (pages: ReturnType<typeof pagesOf>) => pages.map((p) => p.words.map((w) => w.text).join(" "));

describe("caption pages", () => {
  it("holds at most four words and starts a page after a pause above a second", () => {
    const t = transcript([
      ["one", 0, 200], ["two", 300, 500], ["three", 600, 800], ["four", 900, 1000], ["five", 1100, 1300],
      ["six", 2301, 2500], ["seven", 3500, 3600],
    ]);
    expect(texts(pagesOf(t))).toEqual(["one two three four", "five", "six seven"]);
  });

  it("never runs across transcript segments or spans", () => {
    const t = transcript([["a", 0, 200]], [["b", 300, 500], ["c", 1100, 1300]]);
    expect(texts(pagesOf(t, spans([0, 1000], [1000, 2000])))).toEqual(["a", "b", "c"]);
  });

  it("joins punctuation to the word before it in the same segment and never places it alone", () => {
    const t = transcript([["—", 0, 100], ["Hello", 100, 400], [",", 400, 420], ["world", 500, 800], ["!", 800, 820]], [["?", 900, 950], ["again", 1000, 1200]]);
    expect(texts(pagesOf(t))).toEqual(["Hello, world!", "again"]);
  });

  it("maps words through the kept spans by their midpoint and leaves out removed ones", () => {
    // Kept: 0..1000 and 3000..4000; "gone" lies in the cut, "edge" has its midpoint in the second span.
    const t = transcript([["first", 200, 600], ["gone", 1500, 2000], ["edge", 2900, 3300]]);
    const pages = pagesOf(t, spans([0, 1000], [3000, 4000]));
    expect(texts(pages)).toEqual(["first", "edge"]);
    expect(pages[1]!.words[0]).toMatchObject({ start: 1000, end: 1300 });
  });

  it("uses each word's caption text, skipping the ones left empty", () => {
    const t = transcript([["uh", 0, 100], ["darn", 200, 400], ["it", 500, 600]]);
    const pages = pagesOf(t, undefined, [], (i, w) => (i === 0 ? " " : i === 1 ? "d**n" : w));
    expect(texts(pages)).toEqual(["d**n it"]);
  });

  it("runs each page on to the next one across a gap of a second at most", () => {
    const t = transcript([["a", 0, 200]], [["b", 1200, 1400]], [["c", 2500, 2700]]);
    const pages = pagesOf(t);
    expect(pages.map((p) => [p.start, p.end])).toEqual([[0, 1200], [1200, 1400], [2500, 2700]]);
  });

  it("has no pages without a transcript", () => {
    expect(captionPages({ transcript: null, spans: spans([0, 1000]), silences: [], captionText: asWritten })).toEqual([]);
  });
});

describe("the page and word shown", () => {
  const page = { start: 1000, end: 3000, words: [{ text: "a", start: 1000, end: 1200 }, { text: "b", start: 1500, end: 1800 }] };
  const cases: [number, number][] = [
    [999, -1],
    [1000, 0],
    [1499, 0],
    [1500, 1],
    [1949, 1], // the last word stays marked 150 ms after its end
    [1950, -1],
  ];
  it.each(cases)("at %i ms the active word is %i", (t, want) => {
    expect(activeWord(page, t)).toBe(want);
  });
  it("a short page cuts the tail", () => {
    expect(activeWord({ ...page, end: 1850 }, 1860)).toBe(-1);
    expect(activeWord({ ...page, end: 1850 }, 1840)).toBe(1);
  });
  it("a page shows from its start up to, not at, its end", () => {
    expect(pageAt([page], 1000)).toBe(page);
    expect(pageAt([page], 3000)).toBeNull();
  });
  it("the caption's span is the whole clip while full, else its range within the clip", () => {
    expect(captionSpan({ start: 500, end: 900, full: true }, 5000)).toEqual({ start: 0, end: 5000 });
    expect(captionSpan({ start: 500, end: 9000, full: false }, 5000)).toEqual({ start: 500, end: 5000 });
    expect(captionSpan({ start: 6000, end: 9000, full: false }, 5000)).toBeNull();
  });
});

describe("the span that holds a source time", () => {
  // Spans in source order are searched by halves; out of order, the first in play order wins.
  const ordered = spans([0, 1000], [1000, 2000], [5000, 6000]);
  const swapped = spans([5000, 6000], [0, 1000], [500, 3000]);
  const cases: { name: string; kept: Span[]; t: number; want: number }[] = [
    { name: "a time inside the first span", kept: ordered, t: 0, want: 0 },
    { name: "a shared edge belongs to the later span", kept: ordered, t: 1000, want: 1 },
    { name: "a time in a removed part", kept: ordered, t: 3000, want: -1 },
    { name: "the end of the last span is outside", kept: ordered, t: 6000, want: -1 },
    { name: "the last span", kept: ordered, t: 5999, want: 2 },
    { name: "before every span", kept: ordered, t: -1, want: -1 },
    { name: "out of order: the first in play order that holds it", kept: swapped, t: 700, want: 1 },
    { name: "out of order: a later span", kept: swapped, t: 5500, want: 0 },
    { name: "no spans", kept: [], t: 10, want: -1 },
  ];
  it.each(cases)("$name", ({ kept, t, want }) => {
    expect(spanFinder(kept)(t)).toBe(want);
  });
});
