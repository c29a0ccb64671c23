import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { BUILT_IN_CAPTION_STYLES, BUILT_IN_TEXT_STYLES } from "../../styles/records";
import { blankDoc } from "../../test/editorDoc";
import type { EditorDoc } from "../document";
import { createEditor, type Editor } from "../state";
import { captionCard, colorCard, textCard, watermarkCard } from "./actions";

const seed = (): EditorDoc =>
  blankDoc({
    segments: [
      { start_ms: 0, end_ms: 4000, layout: "Fill", windows: null },
      { start_ms: 6000, end_ms: 9000, layout: "Fill", windows: null },
    ],
  });

function withEditor(run: (editor: Editor) => void): void {
  createRoot((dispose) => {
    let clock = 0;
    run(createEditor({ doc: seed(), silences: [], snapWindowMs: 300, fps: 25, now: () => (clock += 5000) }));
    dispose();
  });
}

describe("menu cards", () => {
  it("add over the segment under the playhead, or the selected one, and select what they add", () => {
    withEditor((ed) => {
      ed.seek(5000); // in the second segment (timeline 4000..7000)
      colorCard(ed, "bw");
      expect(ed.doc().colorFx).toEqual([{ effect: "bw", start: 4000, end: 7000 }]);
      expect(ed.selection()).toEqual({ kind: "colorFx", index: 0 });
      ed.select({ kind: "segment", index: 0 });
      textCard(ed, BUILT_IN_TEXT_STYLES[0]!.style);
      expect(ed.doc().texts[0]).toMatchObject({ start: 0, end: 4000, content: "Your text" });
      expect(ed.selection()).toEqual({ kind: "text", index: 0 });
    });
  });

  it("with an item of their kind selected, change that item instead of adding one", () => {
    withEditor((ed) => {
      colorCard(ed, "bw");
      colorCard(ed, "noir");
      expect(ed.doc().colorFx.map((f) => f.effect)).toEqual(["noir"]);
      textCard(ed, BUILT_IN_TEXT_STYLES[0]!.style);
      textCard(ed, BUILT_IN_TEXT_STYLES[1]!.style);
      expect(ed.doc().texts).toHaveLength(1);
      expect(ed.doc().texts[0]!.style).toEqual(BUILT_IN_TEXT_STYLES[1]!.style);
      watermarkCard(ed, "/logos/a.png");
      watermarkCard(ed, "/logos/b.png");
      expect(ed.doc().watermarks.map((w) => w.path)).toEqual(["/logos/b.png"]);
      // A drop always adds, selected or not.
      colorCard(ed, "vivid", { start: 4000, end: 7000 });
      expect(ed.doc().colorFx).toHaveLength(2);
    });
  });

  it("a restyle from the captions menu keeps the caption's place, and every step undoes", () => {
    withEditor((ed) => {
      captionCard(ed, BUILT_IN_CAPTION_STYLES[0]!.style);
      expect(ed.doc().caption).toMatchObject({ full: true, start: 0, end: 7000 });
      ed.change({ ...ed.doc(), caption: { ...ed.doc().caption!, y: 0.2 } });
      captionCard(ed, BUILT_IN_CAPTION_STYLES[1]!.style);
      expect(ed.doc().caption).toMatchObject({ y: 0.2, style: BUILT_IN_CAPTION_STYLES[1]!.style });
      ed.undo();
      expect(ed.doc().caption!.style).toEqual(BUILT_IN_CAPTION_STYLES[0]!.style);
    });
  });

  it("ids only grow, also after the item with the largest is deleted", () => {
    withEditor((ed) => {
      textCard(ed, BUILT_IN_TEXT_STYLES[0]!.style);
      ed.select(null);
      textCard(ed, BUILT_IN_TEXT_STYLES[0]!.style);
      expect(ed.doc().texts.map((x) => x.id)).toEqual([1, 2]);
      ed.deleteSelection();
      ed.select(null);
      watermarkCard(ed, "/logos/a.png");
      expect(ed.doc().watermarks[0]!.id).toBe(3);
    });
  });
});
