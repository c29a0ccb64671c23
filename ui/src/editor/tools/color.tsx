// The colour menu: the seven looks, each the sample picture under its
// filter; the one showing at the playhead is marked. A card changes the
// selected effect or adds one over the active segment.
import { For, type JSX } from "solid-js";
import { COLOR_EFFECTS } from "../../getclips/config";
import { t } from "../../i18n";
import { colorCard } from "../overlays/actions";
import { dropOnRange } from "../drop";
import { Card, CardGrid, ToolMenu } from "../overlays/Menu";
import { colorFxAt } from "../overlays/model";
import type { EditorTool, EditorToolProps } from "../toolkit";

export const EFFECT_IDS = Object.keys(COLOR_EFFECTS).filter((id) => id !== "original");

function ColorPanel(props: EditorToolProps): JSX.Element {
  const showing = () => colorFxAt(props.editor.doc().colorFx, props.editor.playhead())?.effect ?? null;
  return (
    <ToolMenu title={t("editor.tools.color.title")} hint={t("editor.tools.color.hint")} testId="color-menu">
      <CardGrid>
        <For each={EFFECT_IDS}>
          {(id) => (
            <Card label={t("editor.tools.color.label", { name: t(`presets.color.${id}`) })} testId={`color-card-${id}`} marked={showing() === id} onClick={() => colorCard(props.editor, id)}
              onDrop={dropOnRange(props.editor, (range) => colorCard(props.editor, id, range))}>
              <div class="sample-photo aspect-video w-full rounded" style={{ filter: COLOR_EFFECTS[id] }} />
              <span>{t(`presets.color.${id}`)}</span>
            </Card>
          )}
        </For>
      </CardGrid>
    </ToolMenu>
  );
}

export const tool: EditorTool = { id: "color", order: 30, icon: "sparkles", dot: (editor) => editor.doc().colorFx.length > 0, label: () => t("editor.tools.color.title"), Panel: ColorPanel };
