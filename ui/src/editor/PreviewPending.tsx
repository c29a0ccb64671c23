// A clip opened while its video's preview is still being made in the
// background (the run ended with its clips; the original cannot stand in
// for the preview): how far the preview is, then the editor once it is made.
import { createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import type { EditorVideo } from "./open";

/** Whether the editor has nothing to play yet but a preview on its way. */
export function previewPending(video: EditorVideo): boolean {
  return !video.local_path && !!video.preview;
}

export function PreviewPending(props: { video: EditorVideo; onReady: () => void; pollMs?: number }): JSX.Element {
  const [progress, setProgress] = createSignal(props.video.preview?.progress ?? 0);
  let timer: ReturnType<typeof setInterval> | undefined;
  let done = false;
  const check = async () => {
    try {
      const video = await invoke<EditorVideo>("get_video", { videoId: props.video.id });
      if (done) return;
      if (!previewPending(video)) {
        done = true;
        clearInterval(timer);
        props.onReady();
        return;
      }
      setProgress(video.preview?.progress ?? 0);
    } catch {
      // Asked again on the next tick.
    }
  };
  onMount(() => {
    timer = setInterval(() => void check(), props.pollMs ?? 1000);
  });
  onCleanup(() => {
    done = true;
    clearInterval(timer);
  });
  const percent = () => `${Math.round(Math.min(1, Math.max(0, progress())) * 100)}%`;
  return (
    <div class="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center" data-testid="editor-preview-pending">
      <span class="loading loading-spinner loading-lg text-primary" />
      <h2 class="text-xl font-semibold">{t("editor.previewPending.title")}</h2>
      <progress class="progress progress-primary w-64" value={progress()} max="1" data-testid="editor-preview-progress" />
      <p class="max-w-md opacity-70">{t("editor.previewPending.body", { percent: percent() })}</p>
    </div>
  );
}
