import { describe, expect, it } from "vitest";
import type { EditorSegment } from "../document";
import { removeRanges, addSegments } from "../model";
import { buildSpans, spansOf } from "../spans";
import { type EditorDoc } from "../document";
import { additionRange, gapsOf, groupsOf, keptSpans, keptWords, mergeChosen, removalRange, withWordEdit, wordsOf, type ClipWord } from "./words";
import { blankDoc } from "../../test/editorDoc";

// Ten words of 200 ms each, 100 ms apart: word i at 1000 + 300 i .. 1200 + 300 i,
// in two transcript segments of five.
const transcript = {
  segments: [0, 1].map((s) => ({
    text: "",
    start_ms: 1000 + 1500 * s,
    end_ms: 2500 + 1500 * s,
    words: [0, 1, 2, 3, 4].map((w) => {
      const i = 5 * s + w;
      return { word: ` w${i}`, start_ms: 1000 + 300 * i, end_ms: 1200 + 300 * i };
    }),
  })),
};
const words: ClipWord[] = wordsOf(transcript);

const seg = (start_ms: number, end_ms: number): EditorSegment => ({ start_ms, end_ms, layout: "Fill", windows: null });
const spansFor = (segments: EditorSegment[]) => buildSpans(segments, segments.map((s) => ({ start: s.start_ms, end: s.end_ms })));

function doc(segments: EditorSegment[]): EditorDoc {
  return blankDoc({ segments });
}

describe("the clip's words", () => {
  it("numbers words over all segments and keeps those whose start is played, at their timeline time", () => {
    // Words 1..3 and 7..8: a segment starting inside word 0, another inside word 6.
    const spans = spansFor([seg(1050, 2150), seg(3050, 3650)]);
    const kept = keptWords(words, spans);
    expect(kept.map((k) => [k.word.gi, k.tl, k.span])).toEqual([
      [1, 250, 0],
      [2, 550, 0],
      [3, 850, 0],
      [7, 1150, 1],
      [8, 1450, 1],
    ]);
    expect(groupsOf(kept).map((g) => [g.seg, g.tl, g.words.map((w) => w.word.gi)])).toEqual([
      [0, 250, [1, 2, 3]],
      [1, 1150, [7, 8]],
    ]);
    // Left-out runs: before the first kept word, between, after the last.
    expect([...gapsOf(kept, words.length)]).toEqual([
      [0, { from: 0, to: 0 }],
      [3, { from: 4, to: 6 }],
      [5, { from: 9, to: 9 }],
    ]);
  });

  it("has no gaps when every word is kept", () => {
    const kept = keptWords(words, spansFor([seg(0, 5000)]));
    expect(kept).toHaveLength(10);
    expect(gapsOf(kept, words.length).size).toBe(0);
  });
});

describe("cutting words", () => {
  const segments = [seg(900, 2300), seg(3000, 4300)];
  const spans = spansFor(segments);
  const kept = keptWords(words, spans); // words 0..4 in span 0, 7..9 in span 1

  it.each([
    { what: "the first word of a segment goes from the segment's raw start", a: 0, b: 0, range: { start: 900, end: 1300 } },
    { what: "a middle word keeps the silence before it", a: 2, b: 2, range: { start: 1500, end: 1900 } },
    { what: "the last word of a segment goes to the segment's raw end", a: 4, b: 4, range: { start: 2100, end: 2300 } },
    { what: "a selection over two segments spans the cut between them", a: 4, b: 5, range: { start: 2100, end: 3400 } },
    { what: "a selection made backwards is the same", a: 5, b: 4, range: { start: 2100, end: 3400 } },
  ])("$what", ({ a, b, range }) => {
    expect(removalRange(kept, spans, a, b)).toEqual(range);
  });

  it("leaves the clip shorter by exactly the removed range", () => {
    const range = removalRange(kept, spans, 1, 2)!;
    const next = removeRanges(doc(segments), [range])!;
    const after = spansOf(next.segments, false, [], 0);
    expect(after[after.length - 1]!.tlEnd).toBe(spans[spans.length - 1]!.tlEnd - (range.end - range.start));
    expect(keptWords(words, after).map((k) => k.word.gi)).toEqual([0, 3, 4, 7, 8, 9]);
  });

  it("refuses to cut every word of the only segment", () => {
    const only = spansFor([seg(900, 2300)]);
    const range = removalRange(keptWords(words, only), only, 0, 4)!;
    expect(removeRanges(doc([seg(900, 2300)]), [range])).toBeNull();
  });
});

describe("bringing words back", () => {
  const segments = [seg(900, 2300), seg(3000, 4300)];
  const spans = spansFor(segments);
  const held = keptSpans(keptWords(words, spans));

  it.each([
    { what: "a range right after a kept part starts at its raw end", from: 5, to: 5, range: { start: 2300, end: 2700 } },
    { what: "a range right before a kept part ends at its raw start", from: 6, to: 6, range: { start: 2800, end: 3000 } },
    { what: "a range filling the whole gap joins both parts", from: 5, to: 6, range: { start: 2300, end: 3000 } },
  ])("$what", ({ from, to, range }) => {
    expect(additionRange(words, held, spans, from, to)).toEqual(range);
  });

  it("fills the gap exactly: the two parts, framed alike, and the words between them play as one part", () => {
    const next = addSegments(doc(segments), [additionRange(words, held, spans, 5, 6)]);
    expect(next.segments.map((s) => [s.start_ms, s.end_ms])).toEqual([[900, 4300]]);
  });

  it.each([
    { what: "touching ranges join", ranges: [{ from: 5, to: 6 }, { from: 7, to: 8 }], merged: [{ from: 5, to: 8 }] },
    { what: "overlapping ranges join, in order", ranges: [{ from: 7, to: 9 }, { from: 2, to: 3 }, { from: 3, to: 4 }], merged: [{ from: 2, to: 4 }, { from: 7, to: 9 }] },
    { what: "a word apart stays apart", ranges: [{ from: 1, to: 2 }, { from: 4, to: 4 }], merged: [{ from: 1, to: 2 }, { from: 4, to: 4 }] },
  ])("chosen ranges: $what", ({ ranges, merged }) => {
    expect(mergeChosen(ranges)).toEqual(merged);
  });
});

describe("correcting a word", () => {
  const word: ClipWord = { gi: 4, seg: 0, text: " colour ", start_ms: 0, end_ms: 100 };
  const held = new Map([[4, "color"], [9, "kept"]]);
  it.each([
    { what: "a new text becomes the edit, trimmed", typed: "  collar ", edit: "collar" },
    { what: "the word's own text removes the edit", typed: "colour", edit: undefined },
    { what: "an empty text removes the edit rather than hiding the word", typed: "   ", edit: undefined },
  ])("$what", ({ typed, edit }) => {
    const next = withWordEdit(held, word, typed);
    expect(next.get(4)).toBe(edit);
    expect(next.get(9)).toBe("kept");
    expect(held.get(4)).toBe("color");
  });
});
