// A clip opened while its video's preview is still being made in the
// background (the run ended with its clips; the original cannot stand in
// for the preview as it is): how far the preview is, then the editor once it
// is made. Someone now waits for it, so the preview is made first and leaves
// idle priority. When the original can stand in for the clips' stretch, the
// wait is bounded: the editor then opens on the original.
import { createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import { editorSource, type EditorVideo } from "./open";

/** How long the editor waits for the preview before it opens on the original standing in. */
export const PREVIEW_WAIT_MS = 8000;

/** Whether the editor has nothing to play yet but a preview on its way. */
export function previewPending(video: EditorVideo): boolean {
  return !video.local_path && !!video.preview;
}

export function PreviewPending(props: {
  video: EditorVideo;
  onReady: () => void;
  /** Called once the bounded wait is over, when the original can stand in. */
  onOriginal?: () => void;
  waitMs?: number;
  pollMs?: number;
}): JSX.Element {
  const [progress, setProgress] = createSignal(props.video.preview?.progress ?? 0);
  const standIn = !!props.onOriginal && !!editorSource(props.video);
  let timer: ReturnType<typeof setInterval> | undefined;
  let giveUp: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  const check = async () => {
    try {
      const video = await invoke("get_video", { videoId: props.video.id });
      if (done) return;
      if (!previewPending(video)) {
        done = true;
        clearInterval(timer);
        clearTimeout(giveUp);
        props.onReady();
        return;
      }
      setProgress(video.preview?.progress ?? 0);
    } catch {
      // Asked again on the next tick.
    }
  };
  onMount(() => {
    void invoke("hurry_preview", { videoId: props.video.id }).catch(() => {});
    timer = setInterval(() => void check(), props.pollMs ?? 1000);
    if (standIn)
      giveUp = setTimeout(() => {
        if (done) return;
        done = true;
        clearInterval(timer);
        props.onOriginal?.();
      }, props.waitMs ?? PREVIEW_WAIT_MS);
  });
  onCleanup(() => {
    done = true;
    clearInterval(timer);
    clearTimeout(giveUp);
  });
  const percent = () => `${Math.round(Math.min(1, Math.max(0, progress())) * 100)}%`;
  return (
    <div class="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center" data-testid="editor-preview-pending">
      <span class="loading loading-spinner loading-lg text-primary" />
      <h2 class="text-xl font-semibold">{t("editor.previewPending.title")}</h2>
      <progress class="progress progress-primary w-64" value={progress()} max="1" data-testid="editor-preview-progress" />
      <p class="max-w-md opacity-70">{t("editor.previewPending.body", { percent: percent() })}</p>
      <Show when={standIn}>
        <p class="max-w-md opacity-70" data-testid="editor-preview-original-soon">
          {t("editor.previewPending.originalSoon")}
        </p>
      </Show>
    </div>
  );
}
