// The editor's transcript panel: the words the clip keeps, in play order.
// A click on a word jumps there, dragging over words selects them for
// cutting, the "+" at every left-out run brings words back, and the toolbar
// opens the word corrections and the censoring of this clip. The panel stays
// mounted while the editor is open (hidden, not removed, on narrow windows),
// since the preview's censoring listens here.
import { createEffect, createMemo, createSelector, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { clockText, removeRanges } from "../model";
import type { OpenedClip } from "../open";
import type { Editor } from "../state";
import { AddWordsDialog } from "./AddWordsDialog";
import { censorSet, clipCensoredSpans, isCensored } from "./censor";
import { watchCensorPreview } from "./CensorPreview";
import { CensorDialog } from "./CensorDialog";
import { EditTranscriptDialog } from "./EditTranscriptDialog";
import { createSfxList } from "./sfx";
import { gapsOf, groupsOf, keptWords, playingWord, removalRange, shownText, wordsOf, type Gap, type KeptWord } from "./words";

/** How long the panel leaves its scrolling to the user after they touch it. */
const HANDS_OFF_MS = 2500;
/** The playing word is brought to the middle when it comes this near an edge. */
const EDGE_PX = 64;
/** Groups put in the page when the editor opens (about a panel's height), and the first step after that. */
const FIRST_GROUPS = 12;
const MORE_GROUPS = 24;
/** What adding groups may take of a frame, so that the page answers meanwhile. */
const GROW_BUDGET_MS = 12;
/** The longest the rest of the words wait for the preview to know its file. */
const GROW_WAIT_MS = 4000;
/** The selection toolbar keeps this far inside the panel. */
const TOOLBAR_MARGIN_PX = 8;

export function TranscriptPanel(props: { editor: Editor; opened: OpenedClip }): JSX.Element {
  const ed = props.editor;
  const words = wordsOf(props.opened.transcript);
  const segmentStarts = (props.opened.transcript?.segments ?? []).map((s) => s.start_ms);
  const kept = createMemo(() => keptWords(words, ed.spanTimes()));
  const groups = createMemo(() => groupsOf(kept()));
  const gaps = createMemo(() => gapsOf(kept(), words.length));
  // A long clip's words come in over a few frames, so the editor opens without waiting for them.
  // Each frame adds as many as fit its budget, judged by how long the last step took. They
  // start once the preview knows its file: until then the page's thread is the preview's.
  const [shownGroups, setShownGroups] = createSignal(FIRST_GROUPS);
  const [growingOn, setGrowingOn] = createSignal(false);
  onMount(() => ed.player.whenLoaded(() => setGrowingOn(true), GROW_WAIT_MS));
  let growing = 0;
  let step = MORE_GROUPS;
  createEffect(() => {
    if (!growingOn() || shownGroups() >= groups().length || growing) return;
    growing = requestAnimationFrame(() => {
      growing = 0;
      const started = performance.now();
      setShownGroups(shownGroups() + step);
      const took = performance.now() - started;
      step = Math.max(1, Math.min(step * 4, Math.round((step * GROW_BUDGET_MS) / Math.max(took, 1))));
    });
  });
  onCleanup(() => cancelAnimationFrame(growing));
  const visibleGroups = createMemo(() => (shownGroups() >= groups().length ? groups() : groups().slice(0, shownGroups())));
  // Each word reads these, so they change only when their own part of the
  // document does, not on every edit the other tools make.
  const wordEdits = createMemo(() => ed.doc().wordEdits);
  const censor = createMemo(() => ed.doc().censor);
  const terms = createMemo(() => censor().terms);
  const censored = createMemo(() => censorSet(terms()));
  const playing = createMemo(() => playingWord(kept(), ed.playhead()));
  const isPlaying = createSelector(playing);
  const sfx = createSfxList();
  const censoredSpans = createMemo(() => clipCensoredSpans({ censor: censor(), wordEdits: wordEdits() }, ed.spanTimes(), words));
  const sfxPath = () => {
    const id = censor().sfxId;
    return id ? (sfx.items()?.find((item) => item.id === id)?.path ?? null) : null;
  };
  watchCensorPreview(ed, censoredSpans, sfxPath);

  const [selection, setSelection] = createSignal<{ a: number; b: number } | null>(null);
  const [dialog, setDialog] = createSignal<null | { kind: "add"; gap: Gap } | { kind: "edit" } | { kind: "censor" }>(null);
  let scroller!: HTMLDivElement;
  let toolbar: HTMLDivElement | undefined;
  let touchedAt = -Infinity;
  let press: { k: number; moved: boolean } | null = null;

  const selected = () => {
    const s = selection();
    return s ? { from: Math.min(s.a, s.b), to: Math.max(s.a, s.b) } : null;
  };
  const isSelected = (k: number) => {
    const s = selected();
    return !!s && k >= s.from && k <= s.to;
  };
  const removal = createMemo(() => {
    const s = selected();
    return s ? removalRange(kept(), ed.spans(), s.from, s.to) : null;
  });
  const removable = () => {
    const range = removal();
    return !!range && removeRanges(ed.doc(), [range]) !== null;
  };

  // Any change of the spans makes the selection's positions stale.
  createEffect(on(ed.spans, () => setSelection(null), { defer: true }));

  const openDialog = (next: NonNullable<ReturnType<typeof dialog>>) => {
    ed.player.pause();
    setDialog(next);
  };

  const jumpTo = (kw: KeptWord) => {
    ed.seek(kw.tl);
    ed.followPlayhead();
  };

  const onWordDown = (e: PointerEvent, kw: KeptWord) => {
    if (e.button !== 0) return;
    e.preventDefault();
    press = { k: kw.k, moved: false };
  };
  const onWordEnter = (kw: KeptWord) => {
    if (!press || kw.k === press.k) return;
    press.moved = true;
    setSelection({ a: press.k, b: kw.k });
  };
  const onWordUp = (kw: KeptWord) => {
    if (!press) return;
    const { k, moved } = press;
    press = null;
    if (moved || k !== kw.k) return;
    jumpTo(kw);
    setSelection({ a: k, b: k });
  };

  const endPress = () => {
    press = null;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && selection() && !dialog()) setSelection(null);
  };
  onMount(() => {
    window.addEventListener("pointerup", endPress);
    window.addEventListener("keydown", onKey);
  });
  onCleanup(() => {
    window.removeEventListener("pointerup", endPress);
    window.removeEventListener("keydown", onKey);
  });

  const removeSelection = () => {
    const range = removal();
    const from = selected()?.from ?? 0;
    if (!range || !removable()) return;
    // Asked before the cut words (and the focus with them) leave the page.
    const focused = scroller.contains(document.activeElement);
    setSelection(null);
    ed.removeRange(range);
    // The focus goes on from the word after the cut.
    if (focused) focusWord(Math.min(from, kept().length - 1));
  };

  // ---- words by keyboard ----------------------------------------------------
  // One tab stop among the words (the last one moved to, else the selection's
  // first, else the playing one); arrows move it, Shift with an arrow widens
  // the selection, Enter jumps there as a click does, Delete cuts the selection.
  const [cursor, setCursor] = createSignal<number | null>(null);
  const tabStop = createMemo(() => {
    const c = cursor();
    if (c !== null && c < kept().length) return c;
    return selected()?.from ?? Math.max(0, playing());
  });
  // A selector: a move of the tab stop touches two words, not all of them.
  const isTabStop = createSelector(tabStop);
  const focusWord = (k: number) => {
    setCursor(k);
    queueMicrotask(() => scroller.querySelector<HTMLElement>(`[data-k="${k}"]`)?.focus());
  };
  const onWordKey = (e: KeyboardEvent, kw: KeptWord) => {
    const last = kept().length - 1;
    const step: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };
    const to = e.key in step ? kw.k + step[e.key]! : e.key === "Home" ? 0 : e.key === "End" ? last : null;
    if (to !== null) {
      const next = Math.min(Math.max(to, 0), last);
      if (e.shiftKey) setSelection({ a: selection()?.a ?? kw.k, b: next });
      focusWord(next);
    } else if (e.key === "Enter") {
      jumpTo(kw);
      setSelection({ a: kw.k, b: kw.k });
    } else if ((e.key === "Delete" || e.key === "Backspace") && selected()) {
      removeSelection();
    } else return;
    // Not the workspace's: its arrows step frames and its Delete removes a segment.
    e.preventDefault();
    e.stopPropagation();
  };

  /**
   * Where a word lies in the scrolled content. Groups contain their layout,
   * so a word's offsets count from its group, not from the list.
   */
  const placeOf = (el: HTMLElement) => {
    const box = el.getBoundingClientRect();
    const list = scroller.getBoundingClientRect();
    return { top: box.top - list.top + scroller.scrollTop, left: box.left - list.left + scroller.scrollLeft, height: box.height };
  };

  // The toolbar stands above the first selected word, or below the last one
  // when there is no room above.
  const [toolbarAt, setToolbarAt] = createSignal<{ top: number; left: number } | null>(null);
  createEffect(() => {
    const s = selected();
    if (!s) {
      setToolbarAt(null);
      return;
    }
    queueMicrotask(() => {
      const first = scroller.querySelector<HTMLElement>(`[data-k="${s.from}"]`);
      const last = scroller.querySelector<HTMLElement>(`[data-k="${s.to}"]`);
      if (!first || !last || !toolbar) return;
      const height = toolbar.offsetHeight;
      const width = toolbar.offsetWidth;
      const a = placeOf(first);
      const b = placeOf(last);
      const above = a.top - height - 4;
      const top = above >= scroller.scrollTop + TOOLBAR_MARGIN_PX ? above : b.top + b.height + 4;
      const maxLeft = scroller.clientWidth - width - TOOLBAR_MARGIN_PX;
      setToolbarAt({ top, left: Math.max(TOOLBAR_MARGIN_PX, Math.min(a.left, maxLeft)) });
    });
  });

  // Follow the playing word unless the user is busy with the panel. Not on
  // opening: the clip starts at its first word, at the panel's top, and
  // measuring it would lay the page out in the middle of its first render.
  createEffect(
    on(
      playing,
      (k) => {
        if (k < 0 || selection() || performance.now() - touchedAt < HANDS_OFF_MS) return;
        const el = scroller.querySelector<HTMLElement>(`[data-k="${k}"]`);
        if (!el) return;
        const place = placeOf(el);
        const top = place.top - scroller.scrollTop;
        if (top < EDGE_PX || top + place.height > scroller.clientHeight - EDGE_PX)
          scroller.scrollTo({ top: place.top - scroller.clientHeight / 2 + place.height / 2 });
      },
      { defer: true },
    ),
  );

  const addButton = (gap: Gap | undefined) => (
    <Show when={gap}>
      {(g) => (
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-circle mx-0.5 align-middle opacity-60 hover:opacity-100"
          title={t("editorWorkspace.transcript.addSegment")}
          aria-label={t("editorWorkspace.transcript.addSegment")}
          data-testid="transcript-add"
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => openDialog({ kind: "add", gap: g() })}
        >
          <Icon name="plus" class="size-3" />
        </button>
      )}
    </Show>
  );

  const word = (kw: KeptWord, first: boolean) => {
    const text = () => shownText(kw.word, wordEdits());
    const isCensoredWord = () => isCensored(text(), censored());
    return (
      <>
        {first ? null : addButton(gaps().get(kw.k))}
        <span
          data-k={kw.k}
          data-testid="transcript-word"
          role="button"
          tabindex={isTabStop(kw.k) ? 0 : -1}
          aria-pressed={isSelected(kw.k)}
          onKeyDown={(e) => onWordKey(e, kw)}
          onFocus={() => setCursor(kw.k)}
          class="cursor-pointer rounded px-0.5 py-px outline-offset-1 focus-visible:outline-2 focus-visible:outline-primary"
          classList={{
            "bg-primary text-primary-content": isPlaying(kw.k) && !isSelected(kw.k),
            "bg-secondary/40": isSelected(kw.k),
            "underline decoration-error decoration-2": isCensoredWord(),
          }}
          title={isCensoredWord() ? t("editorWorkspace.transcript.censored") : undefined}
          onPointerDown={(e) => onWordDown(e, kw)}
          onPointerEnter={() => onWordEnter(kw)}
          onPointerUp={() => onWordUp(kw)}
        >
          {text()}
        </span>{" "}
      </>
    );
  };

  return (
    <div class="flex h-full min-h-0 flex-col" data-testid="transcript-panel">
      <Show when={words.length > 0}>
        <div class="flex items-center gap-1 border-b border-base-300 p-1">
          <button type="button" class="btn btn-ghost btn-sm" data-testid="transcript-edit" onClick={() => openDialog({ kind: "edit" })}>
            <Icon name="text" class="size-4" />
            {t("editorWorkspace.transcript.toolbar.edit")}
          </button>
          <button
            type="button"
            class="btn btn-sm"
            classList={{ "btn-ghost": terms().length === 0, "btn-soft btn-warning": terms().length > 0 }}
            data-testid="transcript-censor"
            onClick={() => openDialog({ kind: "censor" })}
          >
            <Icon name="mic" class="size-4" />
            {t("editorWorkspace.transcript.toolbar.censor")}
            <Show when={terms().length > 0}>
              <span class="badge badge-sm badge-warning" data-testid="transcript-censor-count">
                {terms().length}
              </span>
            </Show>
          </button>
        </div>
      </Show>
      <div
        ref={scroller}
        class="relative min-h-0 flex-1 overflow-y-auto p-3 leading-7 select-none"
        data-testid="transcript-words"
        onPointerDown={(e) => {
          touchedAt = performance.now();
          if (!(e.target as HTMLElement).closest("[data-k],[data-transcript-toolbar]")) setSelection(null);
        }}
        onWheel={() => (touchedAt = performance.now())}
      >
        <Show
          when={words.length > 0}
          fallback={<p class="p-4 text-center opacity-70" data-testid="transcript-empty">{t("editorWorkspace.transcript.empty.noTranscript")}</p>}
        >
          <Show
            when={kept().length > 0}
            fallback={
              <div class="flex flex-col items-center gap-3 p-4 text-center" data-testid="transcript-empty">
                <p class="opacity-70">{t("editorWorkspace.transcript.empty.noWordsKept")}</p>
                <button type="button" class="btn btn-primary btn-sm" onClick={() => openDialog({ kind: "add", gap: { from: 0, to: words.length - 1 } })}>
                  {t("editorWorkspace.transcript.empty.addWords")}
                </button>
              </div>
            }
          >
            <For each={visibleGroups()}>
              {(group) => (
                // Groups out of view skip layout and paint: a long clip holds thousands of words.
                <div class="mb-3 [contain-intrinsic-size:auto_4rem] [content-visibility:auto]" data-testid="transcript-group">
                  <div class="flex items-center gap-1">
                    {addButton(gaps().get(group.words[0]!.k))}
                    <button
                      type="button"
                      class="link link-hover font-mono text-xs opacity-60"
                      data-testid="transcript-time"
                      onClick={() => jumpTo(group.words[0]!)}
                    >
                      {clockText(group.tl)}
                    </button>
                  </div>
                  <p>
                    <For each={group.words}>{(kw, i) => word(kw, i() === 0)}</For>
                    {group === groups()[groups().length - 1] ? addButton(gaps().get(kept().length)) : null}
                  </p>
                </div>
              )}
            </For>
          </Show>
        </Show>
        <Show when={selected()}>
          <div
            ref={toolbar}
            data-transcript-toolbar
            class="absolute z-10 flex gap-1 rounded-box border border-base-300 bg-base-100 p-1 shadow-lg"
            style={{ top: `${toolbarAt()?.top ?? 0}px`, left: `${toolbarAt()?.left ?? 0}px`, visibility: toolbarAt() ? "visible" : "hidden" }}
            data-testid="transcript-selection"
          >
            <span title={removable() ? undefined : t("editorWorkspace.transcript.selection.removeBlocked")}>
              <button type="button" class="btn btn-error btn-xs" disabled={!removable()} onClick={removeSelection} data-testid="transcript-remove">
                <Icon name="scissors" class="size-3" />
                {t("editorWorkspace.transcript.selection.remove")}
              </button>
            </span>
            <span title={t("editorWorkspace.transcript.selection.emphasize.tooltip")}>
              <button type="button" class="btn btn-ghost btn-xs" disabled>
                {t("editorWorkspace.transcript.selection.emphasize.label")}
              </button>
            </span>
            <span title={t("editorWorkspace.transcript.selection.broll.tooltip")}>
              <button type="button" class="btn btn-ghost btn-xs" disabled>
                {t("editorWorkspace.transcript.selection.broll.label")}
              </button>
            </span>
          </div>
        </Show>
      </div>
      {/* In the page's body: a dialog inside the column would stay hidden with it on narrow windows. */}
      <Portal>
        <Show when={dialog()?.kind === "add" && (dialog() as { gap: Gap }).gap}>
          {(gap) => <AddWordsDialog editor={ed} words={words} segmentStarts={segmentStarts} kept={kept()} gap={gap()} onClose={() => setDialog(null)} />}
        </Show>
        <Show when={dialog()?.kind === "edit"}>
          <EditTranscriptDialog editor={ed} opened={props.opened} words={words} segmentStarts={segmentStarts} onClose={() => setDialog(null)} />
        </Show>
        <Show when={dialog()?.kind === "censor"}>
          <CensorDialog editor={ed} sfx={sfx} onClose={() => setDialog(null)} />
        </Show>
      </Portal>
    </div>
  );
}
