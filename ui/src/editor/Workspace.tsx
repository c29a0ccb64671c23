// The open editor's workspace: the header (way back, title, length and the
// toolbar's end, where the export button sits), the transcript column, the
// preview, the tools rail and the timeline, and the workspace's keyboard.
import { For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { fileSrc } from "../bridge";
import { Icon } from "../components/Icon";
import { ThemeToggle } from "../components/ThemeToggle";
import { t } from "../i18n";
import { shownTitle } from "../videos/records";
import { historyKey } from "./historyKeys";
import { clockText } from "./model";
import type { OpenedClip } from "./open";
import type { Editor } from "./state";
import { Timeline } from "./Timeline";
import { previewLayers } from "./toolkit";
import { ToolsRail } from "./ToolsRail";
import { layoutsOf } from "./layouts/controller";
import { EditorTour } from "./EditorTour";
import { Preview } from "./layouts/Preview";
import { createTranscriptColumn, TranscriptColumn, TranscriptToggle } from "./transcript/TranscriptColumn";
import { TranscriptPanel } from "./transcript/TranscriptPanel";

export interface EditorWorkspaceProps {
  editor: Editor;
  opened: OpenedClip;
  /** No input reaches the workspace (a choice, an analysis or an export is pending). */
  inert: boolean;
  /** Notices shown above the workspace (draft saving and reading). */
  notices?: JSX.Element;
  /** The end of the header's toolbar: the export button and its quality menu. */
  toolbarEnd?: JSX.Element;
}

/** Whether a key press belongs to a text field rather than the workspace. */
function typingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT";
}

export function EditorWorkspace(props: EditorWorkspaceProps): JSX.Element {
  const ed = props.editor;
  const o = props.opened;
  const hasPreview = !!o.source;
  const transcriptColumn = createTranscriptColumn();
  // The length of the clip as edited, not as it was opened.
  const clipMs = () => ed.duration();
  const aspect = () => {
    const size = ed.sourceSize();
    if (size) return size.w / size.h;
    return o.video.width && o.video.height ? o.video.width / o.video.height : null;
  };

  const onKey = (e: KeyboardEvent) => {
    if (props.inert || typingTarget(e.target) || document.querySelector("dialog[open]")) return;
    if (historyKey(ed, e)) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (e.key === " " && !mod) {
      e.preventDefault();
      void ed.togglePlay();
    } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !mod && !e.altKey) {
      e.preventDefault();
      ed.stepFrame(e.key === "ArrowRight" ? 1 : -1);
    } else if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      ed.deleteSelection();
    } else if (key === "s" && !mod && !e.altKey) {
      // The split button's tooltip names this key.
      ed.splitAtPlayhead();
    } else if (e.key === "Escape") {
      ed.select(null);
    }
  };
  onMount(() => window.addEventListener("keydown", onKey));
  onCleanup(() => window.removeEventListener("keydown", onKey));

  return (
    <div class="flex min-h-0 flex-1 flex-col" data-testid="editor-workspace">
      <header class="flex items-center gap-2 border-b border-base-300 px-2 py-1">
        <A href={`/videos/${encodeURIComponent(o.video.id)}`} class="btn btn-ghost btn-sm" data-testid="editor-back">
          <Icon name="arrowLeft" class="size-4" />
          <span class="hidden sm:inline">{t("editor.toolbar.back")}</span>
        </A>
        <Show when={hasPreview}>
          <TranscriptToggle state={transcriptColumn} />
        </Show>
        <h2 class="min-w-0 flex-1 truncate font-semibold" data-testid="editor-title">
          {shownTitle(o.clip.title)}
        </h2>
        <span class="badge badge-ghost font-mono" data-testid="editor-duration">
          {clockText(clipMs())}
        </span>
        {props.toolbarEnd}
        <ThemeToggle />
      </header>
      {props.notices}
      <Show
        when={hasPreview}
        fallback={
          <div class="flex flex-1 items-center justify-center p-8" data-testid="editor-missing-preview">
            <p class="max-w-md text-center opacity-80">{t("editor.missingPreview.body")}</p>
          </div>
        }
      >
        <div class="flex min-h-0 flex-1 flex-col" inert={props.inert}>
          <div class="relative flex min-h-0 flex-1">
            <TranscriptColumn state={transcriptColumn}>
              <TranscriptPanel editor={ed} opened={o} />
            </TranscriptColumn>
            <Preview editor={ed} layouts={layoutsOf(ed)!} src={fileSrc(o.source!.path)}>
              {(frame) => (
                <Show when={previewLayers.length > 0}>
                  <div class="pointer-events-none absolute inset-0 overflow-hidden" data-testid="editor-preview-frame">
                    <For each={previewLayers}>{(l) => <l.Layer editor={ed} opened={o} frame={frame} />}</For>
                  </div>
                </Show>
              )}
            </Preview>
            <ToolsRail editor={ed} opened={o} />
          </div>
          <Timeline editor={ed} videoId={o.video.id} videoMs={(o.video.duration_secs ?? 0) * 1000} hasPeaks={o.hasPeaks} aspect={aspect()} />
        </div>
        <EditorTour editor={ed} ready={!props.inert} transcript={transcriptColumn} />
      </Show>
    </div>
  );
}
