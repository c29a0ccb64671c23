// The reader's text: a window of lines (each with its time, its speaker chip
// and its words), the playing word followed as it changes, words opened for
// correction in place, and the speaker menu of a line. The pieces live in
// their own modules: the window (lineWindow), a line (TranscriptLine), the
// pointer and keys (wordInput), the follow mode (followPlaying) and the menu
// (SpeakerMenu).
import { createEffect, createMemo, createSelector, createSignal, For, Show, type Accessor, type JSX } from "solid-js";
import { t } from "../i18n";
import { correctWord, effectiveSpeaker, lastAtOrBefore, restoreWord, type Diarised, type ReadingModel, type RosterEntry, type TranscriptEdits } from "./model";
import type { Player } from "./player";
import { createFollow } from "./followPlaying";
import { createLineWindow } from "./lineWindow";
import { createSpeakerMenu, SpeakerMenu } from "./SpeakerMenu";
import { TranscriptLine, type WordFieldActions } from "./TranscriptLine";
import { createWordInput } from "./wordInput";

type Operation = (edits: TranscriptEdits) => TranscriptEdits | null;

export interface DocumentProps {
  model: ReadingModel;
  diarised: Diarised;
  edits: Accessor<TranscriptEdits>;
  roster: Accessor<RosterEntry[]>;
  speakerName: (id: number) => string;
  player: Player;
  fixWords: boolean;
  /** Added to every time shown (source times); playback keeps the transcript's own. */
  timeOffset: number;
  apply: (operation: Operation) => void;
  /** Tells the page whether a word field or the speaker menu is open. */
  onBusy?: (busy: boolean) => void;
}

export function TranscriptDocument(props: DocumentProps): JSX.Element {
  const model = props.model;
  const total = model.words.length;
  let scroller!: HTMLDivElement;
  const [editing, setEditing] = createSignal<number | null>(null);
  const menu = createSpeakerMenu();
  createEffect(() => props.onBusy?.(editing() !== null || menu.place() !== null));

  const view = createLineWindow(model, () => scroller);
  const wordEdits = createMemo(() => props.edits().word_edits);
  const playingGi = createMemo(() => lastAtOrBefore(model.wordStarts, props.player.position()));
  const playingSeg = createMemo(() => lastAtOrBefore(model.segStarts, props.player.position()));
  const isPlayingLine = createSelector(playingSeg);
  const isFirstLine = createSelector(() => view.lines()[0]?.index);
  const wordEl = view.wordEl;
  /** Changes that build words again. */
  const redrawn = () => [view.lines(), props.edits(), editing()];

  const follow = createFollow({
    scroller: () => scroller,
    playingGi,
    wordEl,
    bringIn: view.bringIn,
    held: () => editing() !== null || menu.place() !== null,
    redrawn,
  });

  const openWord = (gi: number) => {
    if (gi < 0 || gi >= total) return;
    props.player.pause();
    window.getSelection()?.removeAllRanges();
    view.bringIn(gi);
    setEditing(gi);
  };
  const input = createWordInput({
    model,
    wordEl,
    fixWords: () => props.fixWords,
    redrawn,
    lines: view.lines,
    playingGi,
    bringIn: view.bringIn,
    open: openWord,
    playFrom: (ms) => props.player.playFrom(ms),
  });

  const field: WordFieldActions = {
    commit: (gi, text, move, byKey) => {
      const original = model.words[gi]!.word.word;
      props.apply((e) => correctWord(e, gi, original, text));
      setEditing(null);
      if (move !== 0) openWord(gi + move);
      else if (byKey) input.focusWord(gi);
    },
    cancel: (gi) => {
      setEditing(null);
      input.focusWord(gi);
    },
    restore: (gi) => {
      props.apply((e) => restoreWord(e, gi));
      setEditing(null);
    },
  };

  const speakerOf = (seg: number) => effectiveSpeaker(props.edits(), props.diarised, seg);
  const openMenu = (seg: number, chip: HTMLElement) => {
    props.player.pause();
    menu.open(seg, chip, props.roster().length + (speakerOf(seg) === null ? 1 : 2));
  };
  const menuSpeaker = () => {
    const place = menu.place();
    return place ? speakerOf(place.seg) : null;
  };

  const block = (b: number) => {
    const lines = createMemo(() => view.linesOf(b), undefined, { equals: (x, y) => x.length === y.length && x[0] === y[0] });
    return (
      <div ref={(el) => view.block(el, b)} data-block={b} class="[contain:content]">
        <For each={lines()}>
          {(seg) => (
            <TranscriptLine
              seg={seg}
              first={isFirstLine(seg.index)}
              playing={isPlayingLine(seg.index)}
              speaker={speakerOf(seg.index)}
              speakerName={props.speakerName}
              wordEdits={wordEdits}
              editing={editing}
              timeOffset={props.timeOffset}
              onPlayFrom={(ms) => props.player.playFrom(ms)}
              onChip={(chip) => openMenu(seg.index, chip)}
              field={field}
            />
          )}
        </For>
      </div>
    );
  };

  return (
    <div class="relative min-h-0 flex-1">
      <div
        ref={scroller}
        class="h-full overflow-y-auto px-2 py-2 select-text will-change-transform sm:px-4 [overflow-anchor:none]"
        data-testid="transcript-document"
        onPointerDown={input.onPointerDown}
        onClick={input.onClick}
        onDblClick={input.onDblClick}
        onKeyDown={input.onKeyDown}
        onFocusIn={input.onFocusIn}
        onScroll={menu.close}
      >
        <div ref={view.spacer} style={{ height: `${view.space()}px` }} aria-hidden="true" />
        <div ref={view.topMarker} class="h-px" aria-hidden="true" />
        <For each={view.blocks()}>{block}</For>
        <div ref={view.bottomMarker} class="h-px" aria-hidden="true" />
      </div>
      <Show when={follow.showBack() && props.player.playing()}>
        <button type="button" class="btn btn-sm btn-primary absolute bottom-4 left-1/2 -translate-x-1/2 shadow-lg" onClick={follow.backToWord} data-testid="back-to-word">
          {t("transcripts.document.backToWord")}
        </button>
      </Show>
      <SpeakerMenu control={menu} roster={props.roster} diarised={props.diarised} current={menuSpeaker()} speakerName={props.speakerName} apply={props.apply} />
    </div>
  );
}
