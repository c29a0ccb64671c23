// The colour effect at the playhead, laid over the picture as a backdrop
// filter so the video and the windows under it take the look while the
// texts, caption and logo above stay as they are.
import { type JSX } from "solid-js";
import { COLOR_EFFECTS } from "../../getclips/config";
import { colorFxAt } from "../overlays/model";
import type { PreviewLayer, PreviewLayerProps } from "../toolkit";

function ColorLayer(props: PreviewLayerProps): JSX.Element {
  const filter = () => {
    const fx = colorFxAt(props.editor.doc().colorFx, props.editor.playhead());
    return fx ? (COLOR_EFFECTS[fx.effect] ?? "none") : "none";
  };
  return (
    <div
      class="pointer-events-none absolute inset-0"
      style={{ "backdrop-filter": filter(), "-webkit-backdrop-filter": filter() }}
      data-testid="color-layer"
      data-effect={colorFxAt(props.editor.doc().colorFx, props.editor.playhead())?.effect ?? ""}
    />
  );
}

export const layer: PreviewLayer = { id: "color", order: 20, Layer: ColorLayer };
