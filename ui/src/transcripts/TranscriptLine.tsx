// One line of the reader's text: its start time (a click plays from there),
// its speaker chip (a click opens the speaker menu) and its words, corrected
// ones marked, or its text when it has none. A window holds hundreds of
// lines, and each one the browser draws as it scrolls in costs it for every
// box, so a line is four elements: the chip holds its name as plain text and
// its speaker's dot is its background, and the words are runs of text
// (wordRuns), except while one of them is open for correction. Nothing in a
// line is positioned or translucent: each such box would be a layer of its
// own for the browser to paint and composite (the time stands in the line's
// margin by a negative margin instead).
import { createMemo, createRenderEffect, Show, type Accessor, type JSX } from "solid-js";
import { t } from "../i18n";
import type { ModelSegment, ModelWord } from "./model";
import { wordGap } from "../styles/textLines";
import { correctedWord, drawWords, shownWord } from "./wordRuns";
import { formatMs, NO_SPEAKER_COLOUR, speakerColour } from "./records";
import { WordField } from "./WordField";

/** What a line does with its open word field. */
export interface WordFieldActions {
  commit: (gi: number, text: string, move: number, byKey: boolean) => void;
  cancel: (gi: number) => void;
  restore: (gi: number) => void;
}

function sameList(a: ReadonlyArray<unknown>, b: ReadonlyArray<unknown>): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export function TranscriptLine(props: {
  seg: ModelSegment;
  /** The first line in the page carries the tour's marks. */
  first: boolean;
  playing: boolean;
  speaker: number | null;
  speakerName: (id: number) => string;
  wordEdits: Accessor<Record<string, string>>;
  /** The word open for correction, wherever it is. */
  editing: Accessor<number | null>;
  timeOffset: number;
  onPlayFrom: (ms: number) => void;
  onChip: (chip: HTMLElement) => void;
  field: WordFieldActions;
}): JSX.Element {
  const seg = props.seg;
  const corrections = createMemo(
    () => {
      const edits = props.wordEdits();
      return seg.words.map((w) => edits[String(w.gi)]);
    },
    undefined,
    { equals: sameList },
  );
  const firstGi = seg.words[0]?.gi ?? -1;
  const lastGi = seg.words[seg.words.length - 1]?.gi ?? -1;
  const openHere = createMemo(() => {
    const gi = props.editing();
    return gi !== null && gi >= firstGi && gi <= lastGi ? gi : null;
  });
  return (
    <div
      data-seg={seg.index}
      class="cursor-pointer py-2 ps-[4.5rem] pe-1 leading-relaxed"
      data-tour={props.first ? "reader-words" : undefined}
      data-testid="transcript-line"
    >
      <button
        type="button"
        class="-ms-[4.25rem] me-[0.75rem] inline-block w-14 cursor-default text-right font-mono text-xs tabular-nums text-base-content/70 hover:text-base-content"
        classList={{ "!text-primary font-semibold": props.playing }}
        title={t("transcripts.document.playFromHere")}
        onClick={() => props.onPlayFrom(seg.start_ms)}
      >
        {formatMs(seg.start_ms + props.timeOffset)}
      </button>
      <button
        type="button"
        class="speaker-dot me-2 inline-block max-w-full truncate rounded-full border border-base-300 ps-6 pe-2 align-middle text-xs font-medium leading-5 hover:bg-base-200"
        style={{ "--dot": props.speaker === null ? NO_SPEAKER_COLOUR : speakerColour(props.speaker) }}
        title={t("transcripts.document.changeSpeaker")}
        data-tour={props.first ? "reader-speaker-chip" : undefined}
        data-testid="speaker-chip"
        onClick={(e) => props.onChip(e.currentTarget)}
      >
        {props.speaker === null ? t("transcripts.common.noSpeaker") : props.speakerName(props.speaker)}
      </button>
      <Show when={seg.words.length > 0} fallback={<span class="opacity-80">{seg.text}</span>}>
        <Show when={openHere() !== null} fallback={<span data-words={firstGi} ref={(el) => createRenderEffect(() => el.replaceChildren(...drawWords(seg.words, corrections())))} />}>
          {openWords(seg.words, corrections(), openHere()!, props.field)}
        </Show>
      </Show>
    </div>
  );
}

// While a word of the line is open, each word is an element of its own, the
// open one a field; the runs come back when it closes.
function openWords(words: ModelWord[], corrections: Array<string | undefined>, open: number, field: WordFieldActions): JSX.Element[] {
  const shown = words.map((w, i) => shownWord(w, corrections[i]));
  return words.map((w, i) => {
    const gi = w.gi;
    const corrected = corrections[i];
    const gap = wordGap(shown[i]!, shown[i + 1]);
    if (gi === open) {
      return (
        <>
          <WordField
            text={corrected ?? w.word.word.trim()}
            edited={corrected !== undefined}
            onCommit={(text, move, byKey) => field.commit(gi, text, move, byKey)}
            onCancel={() => field.cancel(gi)}
            onRestore={() => field.restore(gi)}
          />
          {gap}
        </>
      );
    }
    return (
      <>
        {corrected === undefined ? <span data-gi={gi}>{w.word.word.trim()}</span> : correctedWord(w, corrected)}
        {gap}
      </>
    );
  });
}
