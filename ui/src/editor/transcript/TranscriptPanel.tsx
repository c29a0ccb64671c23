// The editor's transcript panel: the words the clip keeps, in play order.
// A click on a word jumps there, dragging over words selects them for
// cutting (wordSelection, SelectionToolbar), the keyboard moves among them
// (wordKeys), the "+" at every left-out run brings words back, and the
// toolbar opens the word corrections and the censoring of this clip. The
// panel stays mounted while the editor is open (hidden, not removed, on
// narrow windows), since the preview's censoring listens here.
import { createEffect, createMemo, createSelector, createSignal, For, on, Show, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { clockText } from "../model";
import type { OpenedClip } from "../open";
import type { Editor } from "../state";
import { AddWordsDialog } from "./AddWordsDialog";
import { censorSet, clipCensoredSpans, isCensored } from "./censor";
import { watchCensorPreview } from "./CensorPreview";
import { CensorDialog } from "./CensorDialog";
import { EditTranscriptDialog } from "./EditTranscriptDialog";
import { createGroupGrowth } from "./panelGrowth";
import { placeIn, SelectionToolbar } from "./SelectionToolbar";
import { createSfxList } from "./sfx";
import { createWordKeys } from "./wordKeys";
import { createWordSelection } from "./wordSelection";
import { gapsOf, groupsOf, keptWords, playingWord, shownText, wordSpacing, wordsOf, type Gap, type KeptWord } from "./words";

/** How long the panel leaves its scrolling to the user after they touch it. */
const HANDS_OFF_MS = 2500;
/** The playing word is brought to the middle when it comes this near an edge. */
const EDGE_PX = 64;

export function TranscriptPanel(props: { editor: Editor; opened: OpenedClip }): JSX.Element {
  const ed = props.editor;
  const words = wordsOf(props.opened.transcript);
  const segmentStarts = (props.opened.transcript?.segments ?? []).map((s) => s.start_ms);
  const kept = createMemo(() => keptWords(words, ed.spanTimes()));
  const groups = createMemo(() => groupsOf(kept()));
  const gaps = createMemo(() => gapsOf(kept(), words.length));
  const shownGroups = createGroupGrowth(ed, () => groups().length);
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

  const [dialog, setDialog] = createSignal<null | { kind: "add"; gap: Gap } | { kind: "edit" } | { kind: "censor" }>(null);
  let scroller!: HTMLDivElement;
  let touchedAt = -Infinity;
  const wordEl = (k: number) => scroller.querySelector<HTMLElement>(`[data-k="${k}"]`);

  const openDialog = (next: NonNullable<ReturnType<typeof dialog>>) => {
    ed.player.pause();
    setDialog(next);
  };

  const jumpTo = (kw: KeptWord) => {
    ed.seek(kw.tl);
    ed.followPlayhead();
  };

  const sel = createWordSelection({ editor: ed, kept, dialogOpen: () => dialog() !== null, jumpTo });
  const removeSelection = () => {
    const range = sel.removal();
    const from = sel.selected()?.from ?? 0;
    if (!range || !sel.removable()) return;
    // Asked before the cut words (and the focus with them) leave the page.
    const focused = scroller.contains(document.activeElement);
    sel.set(null);
    ed.removeRange(range);
    // The focus goes on from the word after the cut.
    if (focused) keys.focusWord(Math.min(from, kept().length - 1));
  };
  const keys = createWordKeys({ kept, playing, selection: sel, wordEl, jumpTo, removeSelection });

  // Follow the playing word unless the user is busy with the panel. Not on
  // opening: the clip starts at its first word, at the panel's top, and
  // measuring it would lay the page out in the middle of its first render.
  createEffect(
    on(
      playing,
      (k) => {
        if (k < 0 || sel.selected() || performance.now() - touchedAt < HANDS_OFF_MS) return;
        const el = wordEl(k);
        if (!el) return;
        const place = placeIn(scroller, el);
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

  const word = (kw: KeptWord, prev: KeptWord | undefined, next: KeptWord | undefined) => {
    const text = () => shownText(kw.word, wordEdits());
    const spacing = () => wordSpacing(prev && shownText(prev.word, wordEdits()), text(), next && shownText(next.word, wordEdits()));
    const isCensoredWord = () => isCensored(text(), censored());
    return (
      <>
        {prev ? addButton(gaps().get(kw.k)) : null}
        <span
          data-k={kw.k}
          data-testid="transcript-word"
          role="button"
          tabindex={keys.isTabStop(kw.k) ? 0 : -1}
          aria-pressed={sel.isSelected(kw.k)}
          onKeyDown={(e) => keys.onWordKey(e, kw)}
          onFocus={() => keys.setCursor(kw.k)}
          class="cursor-pointer rounded py-px outline-offset-1 focus-visible:outline-2 focus-visible:outline-primary"
          classList={{
            "ps-0.5": spacing().padStart,
            "pe-0.5": spacing().padEnd,
            "bg-primary text-primary-content": isPlaying(kw.k) && !sel.isSelected(kw.k),
            "bg-secondary/40": sel.isSelected(kw.k),
            "underline decoration-error decoration-2": isCensoredWord(),
          }}
          title={isCensoredWord() ? t("editorWorkspace.transcript.censored") : undefined}
          onPointerDown={(e) => sel.onWordDown(e, kw)}
          onPointerEnter={() => sel.onWordEnter(kw)}
          onPointerUp={() => sel.onWordUp(kw)}
        >
          {text()}
        </span>
        {spacing().gap}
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
          if (!(e.target as HTMLElement).closest("[data-k],[data-transcript-toolbar]")) sel.set(null);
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
                    <For each={group.words}>{(kw, i) => word(kw, group.words[i() - 1], group.words[i() + 1])}</For>
                    {group === groups()[groups().length - 1] ? addButton(gaps().get(kept().length)) : null}
                  </p>
                </div>
              )}
            </For>
          </Show>
        </Show>
        <SelectionToolbar scroller={() => scroller} selected={sel.selected()} wordEl={wordEl} removable={sel.removable()} onRemove={removeSelection} />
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
