// The text menu: the built-in and saved text styles, each its name drawn in
// that style; a card restyles the selected text or adds one over the active
// segment.
import { For, Show, type JSX } from "solid-js";
import { t } from "../../i18n";
import { textPresets } from "../../presets/store";
import { TextSample } from "../../styles/Sample";
import { BUILT_IN_TEXT_STYLES, type TextStyle } from "../../styles/records";
import { selectedIndex, textCard } from "../overlays/actions";
import { dropOnRange } from "../drop";
import { Card, CardGrid, ToolMenu } from "../overlays/Menu";
import type { EditorTool, EditorToolProps } from "../toolkit";
import { SampleGround } from "./backdrop";

function TextPanel(props: EditorToolProps): JSX.Element {
  const restyling = () => selectedIndex(props.editor, "text") !== null;
  const card = (name: string, style: TextStyle, testId: string) => (
    <Card label={t(restyling() ? "editor.tools.text.card.restyle" : "editor.tools.text.card.add", { name })} testId={testId} onClick={() => textCard(props.editor, style)}
      onDrop={dropOnRange(props.editor, (range) => textCard(props.editor, style, range))}>
      <SampleGround>
        <span class="max-w-full truncate px-1 text-base">
          <TextSample text={name} style={style} />
        </span>
      </SampleGround>
    </Card>
  );
  return (
    <ToolMenu title={t("editor.tools.text.title")} hint={t(restyling() ? "editor.tools.text.hint.restyle" : "editor.tools.hint.addToSegment")} testId="text-menu">
      <CardGrid>
        <For each={BUILT_IN_TEXT_STYLES}>{(b) => card(t(`presets.text.${b.id}`), b.style, `text-card-${b.id}`)}</For>
      </CardGrid>
      <Show when={textPresets().length > 0}>
        <CardGrid heading={t("editor.tools.savedStyles")}>
          <For each={textPresets()}>{(p) => card(p.label, p.style, `text-card-saved-${p.id}`)}</For>
        </CardGrid>
      </Show>
    </ToolMenu>
  );
}

export const tool: EditorTool = { id: "text", order: 10, icon: "text", dot: (editor) => editor.doc().texts.length > 0, label: () => t("editor.tools.text.title"), Panel: TextPanel };
