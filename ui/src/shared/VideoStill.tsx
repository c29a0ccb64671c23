// A video's frame as a still picture, loaded through the page's preview queue.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { loadStill } from "./previews";

export function VideoStill(props: { src: string; startSecs: number; class: string }): JSX.Element {
  const [still, setStill] = createSignal(false);
  let video!: HTMLVideoElement;
  let canvas!: HTMLCanvasElement;
  onMount(() => onCleanup(loadStill(video, canvas, props.src, props.startSecs, () => setStill(true))));
  return (
    <>
      <Show when={!still()}>
        <video ref={video} class={props.class} muted data-testid="preview-video" />
      </Show>
      <canvas ref={canvas} class={props.class} classList={{ hidden: !still() }} data-testid="preview-still" />
    </>
  );
}
