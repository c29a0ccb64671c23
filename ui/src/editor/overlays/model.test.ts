import { describe, expect, it } from "vitest";
import { BUILT_IN_CAPTION_STYLES, BUILT_IN_TEXT_STYLES } from "../../styles/records";
import { type EditorDoc, type TextItem } from "../document";
import {
  addCaption,
  addColorFx,
  addText,
  addWatermark,
  changeKey,
  colorFxAt,
  editedContent,
  largestId,
  textsAt,
  updateCaption,
  updateColorFx,
  updateText,
  updateWatermark,
  watermarkAt,
} from "./model";
import { blankDoc } from "../../test/editorDoc";

const doc = (over: Partial<EditorDoc> = {}): EditorDoc =>
  blankDoc({ segments: [{ start_ms: 0, end_ms: 10_000, layout: "Fill", windows: null }], ...over });
const style = BUILT_IN_TEXT_STYLES[0]!.style;
const range = { start: 1000, end: 3000 };

describe("texts", () => {
  it("takes the first free track over its range, the fourth shares the last", () => {
    let d = doc();
    for (let id = 1; id <= 4; id++) d = addText(d, id, range, style, "Your text")!;
    expect(d.texts.map((x) => x.track)).toEqual([0, 1, 2, 2]);
    // A text elsewhere on the timeline goes back to the first track.
    expect(addText(d, 5, { start: 3000, end: 4000 }, style, "x")!.texts[4]!.track).toBe(0);
  });

  it("starts over its range with its own copy of the style, at a place its first edit keeps", () => {
    const added = addText(doc(), 1, range, style, "Hi")!;
    const t = added.texts[0]!;
    expect(t).toMatchObject({ id: 1, start: 1000, end: 3000, content: "Hi" });
    expect(t.style).toEqual(style);
    expect(t.style).not.toBe(style);
    expect(updateText(added, 0, {})!.texts[0]).toEqual(t);
  });

  const base = (): EditorDoc => addText(doc(), 1, range, style, "Hi")!;
  const updates: { name: string; patch: Partial<TextItem>; want: Partial<TextItem> | null }[] = [
    { name: "merges the given fields", patch: { x: 0.2, content: "Yo" }, want: { x: 0.2, content: "Yo", y: 0.5 } },
    { name: "clamps the track", patch: { track: 7 as 2 }, want: { track: 2 } },
    { name: "clamps the size", patch: { size: 400 }, want: { size: 100 } },
    { name: "refuses an end not after the start", patch: { end: 1000 }, want: null },
  ];
  it.each(updates)("an update $name", ({ patch, want }) => {
    const before = base();
    const after = updateText(before, 0, patch);
    if (want === null) expect(after).toBeNull();
    else expect(after!.texts[0]).toMatchObject(want);
    expect(before.texts[0]!.x).toBe(0.5); // the given document is untouched
  });

  it("shows the last text holding the time on each track", () => {
    const texts = [
      { ...base().texts[0]!, id: 1, track: 0 as const, start: 0, end: 5000 },
      { ...base().texts[0]!, id: 2, track: 0 as const, start: 2000, end: 3000 },
      { ...base().texts[0]!, id: 3, track: 2 as const, start: 0, end: 2000 },
    ];
    expect(textsAt(texts, 2000).map((s) => s.text.id)).toEqual([2, 3]);
    expect(textsAt(texts, 4000).map((s) => s.text.id)).toEqual([1]);
    expect(textsAt(texts, 6000)).toEqual([]);
  });

  it.each([
    ["  kept  \n", "  kept"],
    ["two\nlines\t", "two\nlines"],
    [" \n\t", null],
  ])("content typed in place %j keeps %j", (typed, want) => {
    expect(editedContent(typed)).toBe(want);
  });
});

describe("the caption", () => {
  const bold = BUILT_IN_CAPTION_STYLES[0]!.style;
  const pop = BUILT_IN_CAPTION_STYLES[1]!.style;

  it("is added over the whole clip, at a place its first edit keeps", () => {
    const added = addCaption(doc(), bold, 8000);
    expect(added.caption).toMatchObject({ start: 0, end: 8000, full: true, style: bold });
    expect(updateCaption(added, {})!.caption).toEqual(added.caption);
  });

  it("restyled from the menu keeps its place, size and range", () => {
    const placed = doc({ caption: { start: 500, end: 4000, full: false, style: bold, x: 0.3, y: 0.2, size: 70 } });
    expect(addCaption(placed, pop, 8000).caption).toEqual({ start: 500, end: 4000, full: false, style: pop, x: 0.3, y: 0.2, size: 70 });
  });

  it("stops following the clip once its range is set, and refuses an empty range", () => {
    const full = addCaption(doc(), bold, 8000);
    expect(updateCaption(full, { end: 5000 })!.caption).toMatchObject({ full: false, start: 0, end: 5000 });
    expect(updateCaption(full, { y: 0.3 })!.caption!.full).toBe(true);
    expect(updateCaption(full, { start: 8000 })).toBeNull();
    expect(updateCaption(doc(), { y: 0.3 })).toBeNull();
  });
});

describe("colour effects", () => {
  it("the last effect in the list that holds the time shows, ends included", () => {
    let d = addColorFx(doc(), "bw", { start: 0, end: 4000 })!;
    d = addColorFx(d, "vivid", { start: 2000, end: 3000 })!;
    expect(colorFxAt(d.colorFx, 2500)?.effect).toBe("vivid");
    expect(colorFxAt(d.colorFx, 3000)?.effect).toBe("vivid");
    expect(colorFxAt(d.colorFx, 3001)?.effect).toBe("bw");
    expect(colorFxAt(d.colorFx, 4001)).toBeNull();
    expect(updateColorFx(d, 1, { effect: "noir" })!.colorFx.map((f) => f.effect)).toEqual(["bw", "noir"]);
    expect(updateColorFx(d, 0, { start: 4000 })).toBeNull();
  });
});

describe("watermarks", () => {
  const d = addWatermark(doc(), 3, "/logos/a.png", range)!;
  it("start over their range, at a place, size and opacity their first edit keeps", () => {
    expect(d.watermarks[0]).toMatchObject({ id: 3, path: "/logos/a.png", start: 1000, end: 3000 });
    expect(updateWatermark(d, 0, {})!.watermarks[0]).toEqual(d.watermarks[0]);
  });
  it.each([
    [{ size: 2 }, { size: 4 }],
    [{ size: 41.6 }, { size: 40 }],
    [{ opacity: -5 }, { opacity: 0 }],
    [{ opacity: 62.4 }, { opacity: 62 }],
  ])("an update %j is clamped to %j", (patch, want) => {
    expect(updateWatermark(d, 0, patch)!.watermarks[0]).toMatchObject(want);
  });
  it("the last one holding the time shows", () => {
    const two = addWatermark(d, 4, "/logos/b.png", { start: 2000, end: 5000 })!;
    expect(watermarkAt(two.watermarks, 2500)?.mark.id).toBe(4);
    expect(watermarkAt(two.watermarks, 1500)?.index).toBe(0);
    expect(watermarkAt(two.watermarks, 5500)).toBeNull();
  });
  it("ids come after the largest of texts and watermarks", () => {
    expect(largestId(addText(d, 9, range, style, "x")!)).toBe(9);
    expect(largestId(doc())).toBe(0);
  });
});

it("history keys name the item and its changed fields in order", () => {
  expect(changeKey("text", 2, { y: 1, x: 1 })).toBe("text:2:x,y");
  expect(changeKey("caption", { size: 1 })).toBe("caption:size");
});
