// The choice between a stored draft and the original clip, each shown in a
// read-only player of its own so the user can compare them.
import { createSignal, onCleanup, type JSX } from "solid-js";
import { fileSrc } from "../bridge";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { formatDateTime, t } from "../i18n";
import type { EditorDoc } from "./document";
import type { OpenedClip } from "./open";
import { createEditor, type Editor } from "./state";
import { positionText } from "./model";

export interface ResumeDialogProps {
  opened: OpenedClip;
  draft: EditorDoc;
  updatedAt: string | null;
  onOriginal: () => Promise<void> | void;
  onDraft: () => void;
}

export function ResumeDialog(props: ResumeDialogProps): JSX.Element {
  const o = props.opened;
  const make = (doc: EditorDoc) =>
    createEditor({ doc, silences: o.silences, snapWindowMs: o.snapWindowMs, fps: o.video.fps, sourceOffsetMs: o.source?.offsetMs });
  const original = make(o.seed);
  const draft = make(props.draft);
  const [chosen, setChosen] = createSignal<"original" | "draft" | null>(null);
  onCleanup(() => {
    original.player.release();
    draft.player.release();
  });

  const choose = async (which: "original" | "draft") => {
    original.player.pause();
    draft.player.pause();
    setChosen(which);
    if (which === "original") await props.onOriginal();
    else props.onDraft();
  };

  return (
    <Modal open onClose={() => {}} dismissable={false} boxClass="max-w-3xl">
      <div data-testid="resume-dialog">
        <h3 class="text-lg font-semibold">{t("editor.resume.title")}</h3>
        <p class="mt-1 opacity-80">{t("editor.resume.body", { date: props.updatedAt ? formatDateTime(props.updatedAt) : "" })}</p>
        <div class="mt-4 grid gap-3 sm:grid-cols-2">
          <Player label={t("editor.resume.original")} editor={original} path={o.source!.path} />
          <Player label={t("editor.resume.draft")} editor={draft} path={o.source!.path} />
        </div>
        <div class="modal-action">
          <button type="button" class="btn" disabled={chosen() !== null} onClick={() => void choose("original")} data-testid="resume-original">
            {chosen() === "original" && <span class="loading loading-spinner loading-sm" />}
            {t("editor.resume.continueOriginal")}
          </button>
          <button type="button" class="btn btn-primary" disabled={chosen() !== null} onClick={() => void choose("draft")} data-testid="resume-draft">
            {chosen() === "draft" && <span class="loading loading-spinner loading-sm" />}
            {t("editor.resume.continueDraft")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

function Player(props: { label: string; editor: Editor; path: string }): JSX.Element {
  const ed = props.editor;
  return (
    <figure class="flex flex-col gap-1">
      <figcaption class="text-sm font-medium">{props.label}</figcaption>
      <video ref={(el) => ed.player.attach(el)} src={fileSrc(props.path)} preload="metadata" playsinline class="aspect-video w-full rounded-box bg-black" />
      <div class="flex items-center gap-2">
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-square"
          aria-label={t(ed.playing() ? "editor.player.pause" : "editor.player.play")}
          onClick={() => void ed.togglePlay()}
        >
          <Icon name={ed.playing() ? "pause" : "play"} class="size-4" />
        </button>
        <input
          type="range"
          class="range range-xs flex-1"
          min={0}
          max={Math.max(1, ed.duration())}
          value={ed.playhead()}
          onPointerDown={() => ed.player.pause()}
          onInput={(e) => ed.seek(Number(e.currentTarget.value))}
        />
        <span class="font-mono text-xs tabular-nums">
          {positionText(ed.playhead())} / {positionText(ed.duration())}
        </span>
      </div>
    </figure>
  );
}
