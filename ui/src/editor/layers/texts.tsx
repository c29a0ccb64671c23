// The texts at the playhead: on each track the last one that holds it. They
// are kept by id, so a text stays the same element (and keeps its open
// dialog or its typing) while it changes.
import { For, Show, type JSX } from "solid-js";
import { textsAt } from "../overlays/model";
import { TextOverlay } from "../overlays/Overlays";
import type { PreviewLayer, PreviewLayerProps } from "../toolkit";

function TextsLayer(props: PreviewLayerProps): JSX.Element {
  const texts = () => props.editor.doc().texts;
  const shownIds = () => textsAt(texts(), props.editor.playhead()).map((s) => s.text.id);
  return (
    <div class="pointer-events-none absolute inset-0">
      <For each={shownIds()}>
        {(id) => {
          const index = () => texts().findIndex((x) => x.id === id);
          return <Show when={texts()[index()]}>{(text) => <TextOverlay editor={props.editor} text={text()} index={index()} frame={props.frame()} />}</Show>;
        }}
      </For>
    </div>
  );
}

// Over the caption (order 50) and under the logo, as the export burns them.
export const layer: PreviewLayer = { id: "texts", order: 55, Layer: TextsLayer };
