// The captions menu: the built-in and saved caption styles; a card adds the
// caption over the whole clip, or restyles the one there is.
import { For, Show, type JSX } from "solid-js";
import { t } from "../../i18n";
import { captionPresets } from "../../presets/store";
import { CaptionSample } from "../../styles/Sample";
import { BUILT_IN_CAPTION_STYLES, type CaptionStyle } from "../../styles/records";
import { captionCard } from "../overlays/actions";
import { Card, CardGrid, ToolMenu } from "../overlays/Menu";
import { editorCaptionPages } from "../overlays/pages";
import type { EditorTool, EditorToolProps } from "../toolkit";
import { SampleGround } from "./backdrop";

function CaptionsPanel(props: EditorToolProps): JSX.Element {
  const pages = editorCaptionPages(props.editor, props.opened);
  const noWords = () => pages().length === 0;
  const hasCaption = () => !!props.editor.doc().caption;
  const hint = () => t(noWords() ? "editor.tools.captions.hint.noWords" : hasCaption() ? "editor.tools.captions.hint.restyle" : "editor.tools.captions.hint.add");
  const card = (name: string, style: CaptionStyle, testId: string) => (
    <Card
      label={t(hasCaption() ? "editor.tools.captions.card.restyle" : "editor.tools.captions.card.add", { name })}
      testId={testId}
      disabled={noWords()}
      onClick={() => captionCard(props.editor, style)}
    >
      <SampleGround>
        <span class="text-[11px]">
          <CaptionSample style={style} />
        </span>
      </SampleGround>
    </Card>
  );
  return (
    <ToolMenu title={t("editor.tools.captions.title")} hint={hint()} testId="captions-menu">
      <CardGrid>
        <For each={BUILT_IN_CAPTION_STYLES}>{(b) => card(t(`presets.caption.${b.id}`), b.style, `caption-card-${b.id}`)}</For>
      </CardGrid>
      <Show when={captionPresets().length > 0}>
        <CardGrid heading={t("editor.tools.savedStyles")}>
          <For each={captionPresets()}>{(p) => card(p.label, p.style, `caption-card-saved-${p.id}`)}</For>
        </CardGrid>
      </Show>
    </ToolMenu>
  );
}

export const tool: EditorTool = { id: "captions", order: 20, icon: "chat", dot: (editor) => !!editor.doc().caption, label: () => t("editor.tools.captions.title"), Panel: CaptionsPanel };
