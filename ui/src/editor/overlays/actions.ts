// What the overlay tools do to an open editor: every add selects the new
// item; clicks on a menu card act on the selected item of that kind when
// there is one, else add a new item over the active segment (the selected
// segment, else the one under the playhead).
import { t } from "../../i18n";
import type { CaptionStyle, TextStyle } from "../../styles/records";
import type { EditorDoc } from "../document";
import { spanIndexAt, type Range } from "../spans";
import type { Editor, Selection } from "../state";
import * as model from "./model";

const ids = new WeakMap<Editor, number>();

/** Ids only grow within an open editor; after a load they follow the largest present. */
export function nextId(editor: Editor): number {
  const id = Math.max(ids.get(editor) ?? 0, model.largestId(editor.doc())) + 1;
  ids.set(editor, id);
  return id;
}

export function activeRange(editor: Editor): Range | null {
  const spans = editor.spans();
  const sel = editor.selection();
  const index = sel?.kind === "segment" ? sel.index : spanIndexAt(spans, editor.playhead());
  const span = spans[index];
  return span ? { start: span.tlStart, end: span.tlEnd } : null;
}

/** The selected item's index when the selection is of this kind. */
export function selectedIndex(editor: Editor, kind: "text" | "colorFx" | "watermark"): number | null {
  const sel = editor.selection();
  return sel?.kind === kind ? sel.index : null;
}

function apply(editor: Editor, next: EditorDoc | null, key: string | null, select?: Selection): boolean {
  if (!next) return false;
  editor.change(next, key);
  if (select) editor.select(select);
  return true;
}

export function textCard(editor: Editor, style: TextStyle, range: Range | null = null): boolean {
  const selected = selectedIndex(editor, "text");
  if (selected !== null && range === null) {
    return apply(editor, model.updateText(editor.doc(), selected, { style: structuredClone(style) }), model.changeKey("text", selected, { style }));
  }
  const where = range ?? activeRange(editor);
  if (!where) return false;
  const doc = editor.doc();
  return apply(editor, model.addText(doc, nextId(editor), where, style, t("editor.text.defaultContent")), null, { kind: "text", index: doc.texts.length });
}

export function colorCard(editor: Editor, effect: string, range: Range | null = null): boolean {
  const selected = selectedIndex(editor, "colorFx");
  if (selected !== null && range === null) {
    return apply(editor, model.updateColorFx(editor.doc(), selected, { effect }), model.changeKey("fx", selected, { effect }));
  }
  const where = range ?? activeRange(editor);
  if (!where) return false;
  const doc = editor.doc();
  return apply(editor, model.addColorFx(doc, effect, where), null, { kind: "colorFx", index: doc.colorFx.length });
}

export function watermarkCard(editor: Editor, path: string, range: Range | null = null): boolean {
  const selected = selectedIndex(editor, "watermark");
  if (selected !== null && range === null) {
    return apply(editor, model.updateWatermark(editor.doc(), selected, { path }), model.changeKey("watermark", selected, { path }));
  }
  const where = range ?? activeRange(editor);
  if (!where) return false;
  const doc = editor.doc();
  return apply(editor, model.addWatermark(doc, nextId(editor), path, where), null, { kind: "watermark", index: doc.watermarks.length });
}

export function captionCard(editor: Editor, style: CaptionStyle): boolean {
  return apply(editor, model.addCaption(editor.doc(), style, editor.duration()), null, { kind: "caption" });
}
