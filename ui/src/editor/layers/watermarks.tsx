// The logo at the playhead: the last watermark that holds it.
import { Show, type JSX } from "solid-js";
import { watermarkAt } from "../overlays/model";
import { WatermarkOverlay } from "../overlays/Overlays";
import type { PreviewLayer, PreviewLayerProps } from "../toolkit";

function WatermarksLayer(props: PreviewLayerProps): JSX.Element {
  const shown = () => watermarkAt(props.editor.doc().watermarks, props.editor.playhead());
  return (
    <div class="pointer-events-none absolute inset-0">
      <Show when={shown()}>{(s) => <WatermarkOverlay editor={props.editor} mark={s().mark} index={s().index} frame={props.frame()} />}</Show>
    </div>
  );
}

export const layer: PreviewLayer = { id: "watermarks", order: 60, Layer: WatermarksLayer };
