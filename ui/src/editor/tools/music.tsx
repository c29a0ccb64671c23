// The music menu on the tools rail.
import { t } from "../../i18n";
import { MusicMenu } from "../sound/MusicMenu";
import type { EditorTool } from "../toolkit";

export const tool: EditorTool = {
  id: "music",
  order: 50,
  icon: "audio",
  label: () => t("editor.tools.music.title"),
  Panel: (props) => <MusicMenu editor={props.editor} />,
};
