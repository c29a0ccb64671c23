// Correcting misheard words for this clip. The dialog has its own player of
// the whole preview file, so a word can be heard before it is corrected; the
// corrections are a working copy until Apply makes them the clip's (one
// undoable step). The stored transcript is never changed from here.
import { createMemo, createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { fileSrc } from "../../bridge";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import type { OpenedClip } from "../open";
import { timelineToSource } from "../spans";
import type { Editor } from "../state";
import { WordList, type WordListHandle } from "./WordList";
import { withWordEdit, type ClipWord, type WordSpacing } from "./words";
import { positionText } from "../model";

const HANDS_OFF_MS = 2500;
const EDGE_PX = 48;
/** Play pressed this near the end starts again from the beginning. */
const END_SLACK_MS = 50;


export function EditTranscriptDialog(props: {
  editor: Editor;
  opened: OpenedClip;
  words: readonly ClipWord[];
  segmentStarts: readonly number[];
  onClose: () => void;
}): JSX.Element {
  const ed = props.editor;
  const videoMs = Math.max(1, (props.opened.video.duration_secs ?? 0) * 1000);
  // Source time in the played file (the original from a cut stretch's start stands in for a preview to come).
  const offsetMs = props.opened.source?.offsetMs ?? 0;
  const at = () => video.currentTime * 1000 - offsetMs;
  const [edits, setEdits] = createSignal<Map<number, string>>(new Map(ed.doc().wordEdits));
  const [time, setTime] = createSignal(timelineToSource(ed.spans(), ed.playhead()));
  const [playing, setPlaying] = createSignal(false);
  const [editing, setEditing] = createSignal<number | null>(null);
  const [dragging, setDragging] = createSignal(false);
  let video!: HTMLVideoElement;
  let bar!: HTMLDivElement;
  let list: WordListHandle | undefined;
  let touchedAt = -Infinity;
  let raf = 0;

  const keptRanges = createMemo(() => ed.spans().map((s) => ({ left: (s.srcStart / videoMs) * 100, width: ((s.srcEnd - s.srcStart) / videoMs) * 100 })));
  // The last word starting at or before the player's time (words are in time order).
  const current = createMemo(() => {
    const now = time();
    let lo = 0;
    let hi = props.words.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (props.words[mid]!.start_ms <= now) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found;
  });
  const kept = createMemo(() => new Set(props.words.filter((w) => ed.spans().some((s) => w.start_ms >= s.srcStart && w.start_ms < s.srcEnd)).map((w) => w.gi)));

  const tick = () => {
    setTime(at());
    raf = video.paused ? 0 : requestAnimationFrame(tick);
  };
  const seekTo = (ms: number) => {
    video.currentTime = (Math.min(Math.max(ms, 0), videoMs) + offsetMs) / 1000;
    setTime(at());
  };
  const toggle = async () => {
    if (!video.paused) {
      video.pause();
      return;
    }
    if (at() >= videoMs - END_SLACK_MS) seekTo(0);
    try {
      await video.play();
    } catch {
      setPlaying(false);
    }
  };
  const playFrom = (word: ClipWord) => {
    seekTo(word.start_ms);
    if (video.paused) void toggle();
  };

  // Follow the playing word unless a word is being edited, the bar dragged or the list touched.
  let followed = -1;
  const follow = () => {
    const gi = current();
    if (gi === followed || gi < 0 || editing() !== null || dragging() || performance.now() - touchedAt < HANDS_OFF_MS || !list) return;
    followed = gi;
    const box = list.element();
    const el = box.querySelector<HTMLElement>(`[data-gi="${gi}"]`);
    if (!el) return;
    const top = el.offsetTop - box.scrollTop;
    if (top < EDGE_PX || top + el.offsetHeight > box.clientHeight - EDGE_PX) list.centre(gi);
  };

  const barTime = (e: PointerEvent) => {
    const box = bar.getBoundingClientRect();
    return (Math.min(Math.max(e.clientX - box.left, 0), box.width) / Math.max(1, box.width)) * videoMs;
  };

  const onKey = (e: KeyboardEvent) => {
    const el = e.target as HTMLElement | null;
    if (e.key !== " " || (el && (el.tagName === "INPUT" || el.tagName === "BUTTON" || el.tagName === "TEXTAREA"))) return;
    e.preventDefault();
    void toggle();
  };

  onMount(() => {
    seekTo(time());
    window.addEventListener("keydown", onKey);
  });
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    if (raf) cancelAnimationFrame(raf);
    video.pause();
    video.removeAttribute("src");
    video.load();
  });

  const commitField = (word: ClipWord, value: string) => {
    if (editing() !== word.gi) return;
    setEdits(withWordEdit(edits(), word, value));
    setEditing(null);
  };

  const renderWord = (word: ClipWord, spacing: () => WordSpacing) => (
    <Show
      when={editing() === word.gi}
      fallback={
        <span
          data-gi={word.gi}
          data-testid="edit-word"
          class="cursor-pointer rounded py-px"
          classList={{
            "ps-0.5": spacing().padStart,
            "pe-0.5": spacing().padEnd,
            "bg-primary text-primary-content": current() === word.gi,
            "opacity-50": !kept().has(word.gi),
            "underline decoration-info decoration-2": edits().has(word.gi),
          }}
          onClick={() => playFrom(word)}
          onDblClick={() => {
            video.pause();
            setEditing(word.gi);
          }}
        >
          {edits().get(word.gi) ?? word.text.trim()}
        </span>
      }
    >
      {(() => {
        const shown = edits().get(word.gi) ?? word.text.trim();
        return (
          <input
            data-gi={word.gi}
            data-testid="edit-word-field"
            class="input input-xs px-1"
            style={{ width: `${Math.max(4, shown.length + 2)}ch` }}
            value={shown}
            ref={(el) => requestAnimationFrame(() => el.isConnected && el.select())}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                commitField(word, e.currentTarget.value);
              } else if (e.key === "Escape") {
                // Escape leaves the field, not the dialog.
                e.preventDefault();
                e.stopPropagation();
                setEditing(null);
              }
            }}
            onBlur={(e) => commitField(word, e.currentTarget.value)}
          />
        );
      })()}
    </Show>
  );

  const apply = () => {
    ed.change({ ...ed.doc(), wordEdits: edits() });
    props.onClose();
  };

  return (
    <Modal open onClose={props.onClose} boxClass="max-w-3xl">
      <div class="flex flex-col gap-3" data-testid="edit-transcript-dialog">
        <div>
          <h3 class="text-lg font-semibold">{t("editorWorkspace.editTranscript.title")}</h3>
          <p class="mt-1 text-sm opacity-80">{t("editorWorkspace.editTranscript.description")}</p>
        </div>
        <video
          ref={video}
          class="hidden"
          src={fileSrc(props.opened.source?.path ?? "")}
          preload="auto"
          onPlay={() => {
            setPlaying(true);
            if (!raf) raf = requestAnimationFrame(tick);
          }}
          onPause={() => {
            setPlaying(false);
            setTime(at());
          }}
          onTimeUpdate={() => {
            setTime(at());
            follow();
          }}
        />
        <div class="flex items-center gap-2">
          <button type="button" class="btn btn-ghost btn-sm btn-circle" onClick={() => void toggle()} data-testid="edit-transcript-play">
            <Icon name={playing() ? "pause" : "play"} class="size-4" />
          </button>
          <div
            ref={bar}
            class="relative h-3 flex-1 cursor-pointer rounded-full bg-base-300"
            onPointerDown={(e) => {
              bar.setPointerCapture(e.pointerId);
              setDragging(true);
              seekTo(barTime(e));
            }}
            onPointerMove={(e) => dragging() && seekTo(barTime(e))}
            onPointerUp={() => setDragging(false)}
            onPointerCancel={() => setDragging(false)}
          >
            {keptRanges().map((r) => (
              <div class="absolute inset-y-0 rounded-full bg-primary/30" style={{ left: `${r.left}%`, width: `${r.width}%` }} />
            ))}
            <div class="absolute inset-y-0 w-0.5 bg-primary" style={{ left: `${(time() / videoMs) * 100}%` }} />
          </div>
          <span class="font-mono text-xs opacity-80">
            {positionText(time())} / {positionText(videoMs)}
          </span>
        </div>
        <WordList
          words={props.words}
          segmentStarts={props.segmentStarts}
          target={Math.max(0, current())}
          renderWord={renderWord}
          textOf={(word) => edits().get(word.gi) ?? word.text.trim()}
          ref={(h) => (list = h)}
          onTouch={() => (touchedAt = performance.now())}
          class="h-[45vh] rounded-box border border-base-300 p-3"
        />
        <div class="modal-action mt-0 items-center">
          <span class="mr-auto flex items-center gap-2 text-sm">
            <span class="opacity-80" data-testid="edit-transcript-count">
              {t("editorWorkspace.editTranscript.editedCount", { count: edits().size })}
            </span>
            <Show when={edits().size > 0}>
              <button type="button" class="btn btn-ghost btn-xs" onClick={() => setEdits(new Map())} data-testid="edit-transcript-reset">
                {t("editorWorkspace.editTranscript.reset")}
              </button>
            </Show>
          </span>
          <button type="button" class="btn btn-ghost" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" class="btn btn-primary" onClick={apply} data-testid="edit-transcript-apply">
            {t("editorWorkspace.apply")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
