import { describe, expect, it } from "vitest";
import { buildSpans } from "../spans";
import { captionText, censoredSpans, censorSet, isCensored, maskWord, normalForm } from "./censor";
import type { ClipWord } from "./words";

describe("normal form of a word", () => {
  it.each([
    ["  Damn ", "damn"],
    ["DAMN!", "damn"],
    ["“damn,”", "damn"],
    ["don’t", "don't"],
    ["'tis", "'tis"],
    ["-well-", "-well-"],
    ["e-mail?!", "e-mail"],
    ["Straße.", "straße"],
    ["42%", "42"],
    ["¿qué?", "qué"],
    ["...", ""],
    ["", ""],
  ])("%j → %j", (text, form) => expect(normalForm(text)).toBe(form));
});

describe("which words are censored", () => {
  const set = censorSet(["  DAMN ", "don't", "", "!!"]);
  it.each([
    ["damn", true],
    ["Damn,", true],
    ["damn.", true],
    ["don’t", true],
    ["damned", false],
    ["dam", false],
    ["", false],
  ])("%j censored: %s", (text, censored) => expect(isCensored(text, set)).toBe(censored));

  it("drops terms that have no word in them", () => {
    expect([...set].sort()).toEqual(["damn", "don't"]);
  });
});

describe("masking in captions", () => {
  it.each([
    ["damn", "da**"],
    ["Damn!", "Da**!"],
    ["hello", "he***"],
    ["the", "t**"],
    ["no", "n*"],
    ["a", "*"],
    ["(shit),", "(sh**),"],
    ["don't", "do***"],
    ["…", "…"],
    ["", ""],
  ])("%j → %j", (text, masked) => expect(maskWord(text)).toBe(masked));
});

describe("caption text of a word", () => {
  const set = censorSet(["damn"]);
  it.each([
    { what: "a censored word is masked", text: "Damn!", captions: true, shown: "Da**!" },
    { what: "with caption censoring off it shows as said", text: "Damn!", captions: false, shown: "Damn!" },
    { what: "a longer word is left alone", text: "damned", captions: true, shown: "damned" },
  ])("$what", ({ text, captions, shown }) => {
    expect(captionText(text, captions, set)).toBe(shown);
  });
});

describe("censored spans on the timeline", () => {
  const word = (gi: number, text: string, start_ms: number, end_ms: number): ClipWord => ({ gi, seg: 0, text, start_ms, end_ms });
  // Two segments: source 1000..3000 at timeline 0..2000, source 5000..6000 at 2000..3000.
  const segments = [
    { start_ms: 1000, end_ms: 3000, layout: "Fill" as const, windows: null },
    { start_ms: 5000, end_ms: 6000, layout: "Fill" as const, windows: null },
  ];
  const spans = buildSpans(segments, segments.map((s) => ({ start: s.start_ms, end: s.end_ms })));
  const set = censorSet(["damn"]);

  it.each([
    {
      what: "a word in the middle of a span, widened 40 ms each side",
      words: [word(0, "damn", 1500, 1800)],
      expected: [{ start: 460, end: 840 }],
    },
    {
      what: "two words 60 ms apart merge into one span",
      words: [word(0, "damn", 1200, 1400), word(1, "Damn!", 1460, 1600)],
      expected: [{ start: 160, end: 640 }],
    },
    {
      what: "a word at a segment's end is silenced only up to the cut",
      words: [word(0, "damn", 2850, 3050)],
      expected: [{ start: 1810, end: 2000 }],
    },
    {
      what: "a word at a segment's start is silenced only from the cut",
      words: [word(0, "damn", 4980, 5200)],
      expected: [{ start: 2000, end: 2240 }],
    },
    {
      what: "a word whose middle is cut out is not in the clip",
      words: [word(0, "damn", 2800, 3400)],
      expected: [],
    },
    {
      what: "other words are left alone",
      words: [word(0, "damned", 1500, 1800), word(1, "well", 5100, 5300)],
      expected: [],
    },
  ])("$what", ({ words, expected }) => {
    expect(censoredSpans(words, spans, new Map(), set)).toEqual(expected);
  });

  it("follows the words' edits: an edited word is judged by its new text", () => {
    const words = [word(0, "dang", 1500, 1800), word(1, "damn", 5100, 5300)];
    const edits = new Map([
      [0, "damn"],
      [1, "darn"],
    ]);
    expect(censoredSpans(words, spans, edits, set)).toEqual([{ start: 460, end: 840 }]);
  });
});
