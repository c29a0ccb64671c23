// The workspace's left column holding the transcript panel: its width under
// a splitter, kept across openings, and on narrow windows a toggle in the
// header that shows or hides it. Hidden, the panel stays mounted.
import { createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { readStorage, writeStorage } from "../../lib/storage";

export const TRANSCRIPT_WIDTH_KEY = "brolvek-editor-transcript-w";
export const DEFAULT_TRANSCRIPT_WIDTH = 384;

/** The column's width: 240 px at least, at most 640 px or half the window. */
export function transcriptWidth(wanted: number, windowWidth: number): number {
  const max = Math.max(240, Math.min(640, Math.floor(windowWidth / 2)));
  return Math.min(Math.max(Number.isFinite(wanted) ? wanted : DEFAULT_TRANSCRIPT_WIDTH, 240), max);
}

export interface TranscriptColumnState {
  /** Shown on narrow windows (wide ones always show it). */
  open: () => boolean;
  toggle: () => void;
  setOpen: (open: boolean) => void;
}

export function createTranscriptColumn(): TranscriptColumnState {
  const [open, setOpen] = createSignal(false);
  return { open, toggle: () => setOpen(!open()), setOpen };
}

/** The header's toggle, shown on narrow windows only. */
export function TranscriptToggle(props: { state: TranscriptColumnState }): JSX.Element {
  return (
    <button
      type="button"
      class="btn btn-ghost btn-sm lg:hidden"
      classList={{ "btn-active": props.state.open() }}
      aria-pressed={props.state.open()}
      title={t("editor.toolbar.toggleTranscript")}
      aria-label={t("editor.toolbar.toggleTranscript")}
      onClick={props.state.toggle}
      data-testid="transcript-toggle"
    >
      <Icon name="text" class="size-4" />
    </button>
  );
}

export function TranscriptColumn(props: { state: TranscriptColumnState; children: JSX.Element }): JSX.Element {
  const stored = Number(readStorage(TRANSCRIPT_WIDTH_KEY) ?? DEFAULT_TRANSCRIPT_WIDTH);
  const [wanted, setWanted] = createSignal(Number.isFinite(stored) ? stored : DEFAULT_TRANSCRIPT_WIDTH);
  const [windowWidth, setWindowWidth] = createSignal(window.innerWidth);
  const width = () => transcriptWidth(wanted(), windowWidth());

  const onResize = () => setWindowWidth(window.innerWidth);
  onMount(() => window.addEventListener("resize", onResize));
  onCleanup(() => window.removeEventListener("resize", onResize));

  const startDrag = (e: PointerEvent) => {
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const from = e.clientX;
    const base = width();
    followPointer(
      {
        move: (ev) => setWanted(transcriptWidth(base + ev.clientX - from, window.innerWidth)),
        end: () => writeStorage(TRANSCRIPT_WIDTH_KEY, String(width())),
      },
      handle,
    );
  };

  return (
    <aside
      class="relative min-h-0 shrink-0 border-r border-base-300 bg-base-100"
      // Opened on a narrow window it lies over the preview's edge, so the preview keeps its size.
      classList={{ "hidden lg:flex": !props.state.open(), "flex max-lg:absolute max-lg:inset-y-0 max-lg:left-0 max-lg:z-30 max-lg:shadow-xl": props.state.open() }}
      style={{ width: `${width()}px` }}
      data-testid="transcript-column"
    >
      <div class="min-h-0 min-w-0 flex-1">{props.children}</div>
      <div
        class="absolute inset-y-0 -right-1 z-10 w-2 cursor-col-resize hover:bg-primary/30"
        role="separator"
        aria-orientation="vertical"
        onPointerDown={startDrag}
        data-testid="transcript-splitter"
      />
    </aside>
  );
}
