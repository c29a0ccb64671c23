// The preview's sound: the source at its envelope's level and the song heard
// at the playhead. It draws nothing.
import { PreviewSound } from "../sound/PreviewSound";
import type { PreviewLayer } from "../toolkit";

export const layer: PreviewLayer = {
  id: "sound",
  order: 100,
  Layer: (props) => <PreviewSound editor={props.editor} videoId={props.opened.video.id} />,
};
