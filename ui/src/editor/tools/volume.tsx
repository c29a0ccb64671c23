// Sound volume on the tools rail: the sounds of the clip at the playhead, and
// the way into the volume dialog (the timeline's button opens the same).
import { For } from "solid-js";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { openVolumeDialog } from "../sound/mix";
import { rowLevelAt, soundRows } from "../sound/rows";
import { levelText } from "../sound/VolumeDialog";
import type { EditorTool } from "../toolkit";

export const tool: EditorTool = {
  id: "volume",
  order: 60,
  icon: "volume",
  label: () => t("editor.volume.title"),
  Panel: (props) => {
    const ed = props.editor;
    const rows = () => soundRows(ed.doc(), ed.spans(), ed.duration());
    return (
      <div class="flex flex-col gap-2" data-testid="volume-panel">
        <h3 class="font-semibold">{t("editor.volume.title")}</h3>
        <p class="text-xs opacity-70">{t("editor.volume.description")}</p>
        <ul class="flex flex-col gap-1 text-sm">
          <For each={rows()}>
            {(row) => (
              <li class="flex items-center justify-between gap-2">
                <span class="truncate">{row.kind === "voice" ? t("editor.volume.originalAudio") : row.name}</span>
                <span class="font-mono text-xs tabular-nums opacity-80">{levelText(rowLevelAt(row, ed.playhead()))}</span>
              </li>
            )}
          </For>
        </ul>
        <button type="button" class="btn btn-sm" onClick={() => openVolumeDialog(ed)} data-testid="volume-panel-open">
          <Icon name="sliders" class="size-4" />
          {t("editorWorkspace.timeline.soundVolume")}
        </button>
      </div>
    );
  },
};
