// The caption page at the playhead, with the spoken word marked, while the
// playhead is inside the caption's span.
import { Show, type JSX } from "solid-js";
import { CaptionOverlay } from "../overlays/Overlays";
import { captionSpan, editorCaptionPages, pageAt } from "../overlays/pages";
import type { PreviewLayer, PreviewLayerProps } from "../toolkit";

function CaptionsLayer(props: PreviewLayerProps): JSX.Element {
  const pages = editorCaptionPages(props.editor, props.opened);
  const page = () => {
    const caption = props.editor.doc().caption;
    const t = props.editor.playhead();
    const span = caption && captionSpan(caption, props.editor.duration());
    if (!span || t < span.start || t > span.end) return null;
    return pageAt(pages(), t);
  };
  return (
    <div class="pointer-events-none absolute inset-0">
      <Show when={props.editor.doc().caption}>
        {(caption) => <Show when={page()}>{(p) => <CaptionOverlay editor={props.editor} caption={caption()} page={p()} frame={props.frame()} />}</Show>}
      </Show>
    </div>
  );
}

export const layer: PreviewLayer = { id: "captions", order: 50, Layer: CaptionsLayer };
