// Bringing left-out words back into the clip: the whole transcript with the
// kept words marked; dragging over left-out words chooses a range, and the
// chosen ranges become source ranges that join the kept parts beside them.
import { createMemo, createSignal, onCleanup, onMount, Show, untrack, type JSX } from "solid-js";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { lengthText } from "../model";
import type { Editor } from "../state";
import { WordList } from "./WordList";
import { additionRange, keptSpans, mergeChosen, shownText, type ClipWord, type Gap, type KeptWord, type WordSpacing } from "./words";

/** How long the kept words beside the gap pulse on opening. */
const PULSE_MS = 2000;

export function AddWordsDialog(props: {
  editor: Editor;
  words: readonly ClipWord[];
  segmentStarts: readonly number[];
  kept: readonly KeptWord[];
  gap: Gap;
  onClose: () => void;
}): JSX.Element {
  const ed = props.editor;
  const held = keptSpans(props.kept);
  // The spans the kept words were found in, read once like them: adding the
  // ranges changes the spans (they may merge) before the dialog is gone.
  const spans = untrack(ed.spans);
  const isKept = (gi: number) => held.has(gi);
  const [chosen, setChosen] = createSignal<Gap[]>([]);
  const [drag, setDrag] = createSignal<{ anchor: number; to: number; lo: number; hi: number } | null>(null);
  const [pulsing, setPulsing] = createSignal(true);

  // The run of kept words right before and right after the gap.
  const pulseRuns = (() => {
    const runs = new Set<number>();
    for (let gi = props.gap.from - 1; gi >= 0 && isKept(gi); gi--) runs.add(gi);
    for (let gi = props.gap.to + 1; gi < props.words.length && isKept(gi); gi++) runs.add(gi);
    return runs;
  })();
  const target = isKept(props.gap.from - 1) || !isKept(props.gap.to + 1) ? props.gap.from : props.gap.to;

  const ranges = createMemo(() => chosen().map((c) => additionRange(props.words, held, spans, c.from, c.to)));
  const totalMs = () => ranges().reduce((sum, r) => sum + Math.max(0, r.end - r.start), 0);

  /** The run of left-out words around a word: a drag never leaves it. */
  const runAround = (gi: number) => {
    let lo = gi;
    let hi = gi;
    while (lo > 0 && !isKept(lo - 1)) lo--;
    while (hi < props.words.length - 1 && !isKept(hi + 1)) hi++;
    return { lo, hi };
  };
  const inChosen = (gi: number) => chosen().findIndex((c) => gi >= c.from && gi <= c.to);
  const inDrag = (gi: number) => {
    const d = drag();
    return !!d && gi >= Math.min(d.anchor, d.to) && gi <= Math.max(d.anchor, d.to);
  };

  const onDown = (e: PointerEvent, gi: number) => {
    if (e.button !== 0 || isKept(gi)) return;
    e.preventDefault();
    const hit = inChosen(gi);
    if (hit >= 0) {
      setChosen(chosen().filter((_, i) => i !== hit));
      return;
    }
    setDrag({ anchor: gi, to: gi, ...runAround(gi) });
  };
  const onEnter = (gi: number) => {
    const d = drag();
    if (d) setDrag({ ...d, to: Math.min(Math.max(gi, d.lo), d.hi) });
  };
  const onUp = () => {
    const d = drag();
    if (!d) return;
    setDrag(null);
    setChosen(mergeChosen([...chosen(), { from: Math.min(d.anchor, d.to), to: Math.max(d.anchor, d.to) }]));
  };

  onMount(() => {
    window.addEventListener("pointerup", onUp);
    const timer = setTimeout(() => setPulsing(false), PULSE_MS);
    onCleanup(() => clearTimeout(timer));
  });
  onCleanup(() => window.removeEventListener("pointerup", onUp));

  const confirm = () => {
    if (ranges().length === 0) return;
    ed.addSegments(ranges());
    props.onClose();
  };

  const renderWord = (word: ClipWord, spacing: () => WordSpacing) => (
    <span
      data-gi={word.gi}
      data-testid="add-word"
      class="rounded py-px"
      classList={{
        "ps-0.5": spacing().padStart,
        "pe-0.5": spacing().padEnd,
        "bg-base-300": isKept(word.gi),
        "animate-pulse bg-primary/30": pulsing() && pulseRuns.has(word.gi),
        "cursor-pointer opacity-60 hover:opacity-100": !isKept(word.gi),
        "bg-success/40 opacity-100": !isKept(word.gi) && (inChosen(word.gi) >= 0 || inDrag(word.gi)),
      }}
      data-kept={isKept(word.gi) ? "" : undefined}
      onPointerDown={(e) => onDown(e, word.gi)}
      onPointerEnter={() => onEnter(word.gi)}
    >
      {shownText(word, ed.doc().wordEdits)}
    </span>
  );

  return (
    <Modal open onClose={props.onClose} boxClass="max-w-2xl">
      <div class="flex flex-col gap-3" data-testid="add-words-dialog">
        <div>
          <h3 class="text-lg font-semibold">{t("editorWorkspace.addWords.title")}</h3>
          <p class="mt-1 text-sm opacity-80">{t("editorWorkspace.addWords.description")}</p>
        </div>
        <div class="flex gap-4 text-sm">
          <span class="flex items-center gap-1">
            <span class="inline-block size-3 rounded bg-base-300" />
            {t("editorWorkspace.addWords.legend.existing")}
          </span>
          <span class="flex items-center gap-1">
            <span class="inline-block size-3 rounded bg-success/40" />
            {t("editorWorkspace.addWords.legend.new")}
          </span>
        </div>
        <WordList words={props.words} segmentStarts={props.segmentStarts} target={target} renderWord={renderWord} textOf={(word) => shownText(word, ed.doc().wordEdits)} class="h-[50vh] rounded-box border border-base-300 p-3" />
        <div class="modal-action mt-0 items-center">
          <Show when={ranges().length > 0}>
            <span class="mr-auto text-sm opacity-80" data-testid="add-words-summary">
              {t("editorWorkspace.addWords.summary", { count: ranges().length, length: lengthText(totalMs()) })}
            </span>
          </Show>
          <button type="button" class="btn btn-ghost" onClick={props.onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" class="btn btn-primary" disabled={ranges().length === 0} onClick={confirm} data-testid="add-words-confirm">
            {t("editorWorkspace.addWords.confirm")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
