import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { defaultCensor, type EditorDoc } from "../document";
import { editorCaptionPages } from "../overlays/pages";
import { createEditor } from "../state";
import { blankDoc } from "../../test/editorDoc";

function doc(): EditorDoc {
  return blankDoc({
    segments: [{ start_ms: 0, end_ms: 3000, layout: "Fill", windows: null }],
    censor: { ...defaultCensor(), terms: ["DAMN"] },
  });
}

const transcript = {
  segments: [
    {
      text: "well damn, that dang thing",
      start_ms: 0,
      end_ms: 2500,
      words: ["well", "damn,", "that", "dang", "thing"].map((word, i) => ({ word: ` ${word}`, start_ms: i * 500, end_ms: i * 500 + 400 })),
    },
  ],
};

describe("censored words in the caption pages", () => {
  it("masks censored words, corrected ones included, only while caption censoring is on", () => {
    createRoot((dispose) => {
      const editor = createEditor({ doc: doc(), silences: [], snapWindowMs: 0, fps: 25 });
      const pages = editorCaptionPages(editor, { transcript, silences: [] });
      const texts = () => pages().flatMap((p) => p.words.map((w) => w.text));
      expect(texts()).toEqual(["well", "da**,", "that", "dang", "thing"]);
      editor.change({ ...editor.doc(), wordEdits: new Map([[3, "damn"]]) });
      expect(texts()).toEqual(["well", "da**,", "that", "da**", "thing"]);
      editor.change({ ...editor.doc(), censor: { ...editor.doc().censor, captions: false } });
      expect(texts()).toEqual(["well", "damn,", "that", "damn", "thing"]);
      dispose();
    });
  });
});
