// The whole transcript in a dialog, grouped by transcript segment under its
// source time, with only a window of words in the page at once: it opens
// around a word and grows when the reader scrolls near one of its ends.
import { createMemo, createSignal, For, onMount, type JSX } from "solid-js";
import { widen, windowAround, type WordWindow } from "../../transcripts/wordWindow";
import { clockText } from "../model";
import { wordSpacing, type ClipWord, type WordSpacing } from "./words";

/** How near an end of the list the reader must scroll for it to grow there. */
const GROW_PX = 200;

export interface WordListHandle {
  /** Scrolls a word to the middle, opening the window around it if needed. */
  centre: (gi: number) => void;
  /** The list element (for following and touch checks). */
  element: () => HTMLDivElement;
}

export function WordList(props: {
  words: readonly ClipWord[];
  /** Source start of each transcript segment. */
  segmentStarts: readonly number[];
  /** The word the list opens on. */
  target: number;
  /** `spacing`: how the word meets its neighbours (its padding, none where it is written together with one). */
  renderWord: (word: ClipWord, spacing: () => WordSpacing) => JSX.Element;
  /** The word's text as shown, which decides how two words meet. */
  textOf: (word: ClipWord) => string;
  ref?: (handle: WordListHandle) => void;
  onTouch?: () => void;
  class?: string;
}): JSX.Element {
  const total = props.words.length;
  const [win, setWin] = createSignal<WordWindow>(windowAround(props.target, total));
  let list!: HTMLDivElement;

  const groups = createMemo(() => {
    const { from, to } = win();
    const out: { seg: number; words: ClipWord[] }[] = [];
    for (let gi = from; gi < to; gi++) {
      const word = props.words[gi]!;
      const last = out[out.length - 1];
      if (last && last.seg === word.seg) last.words.push(word);
      else out.push({ seg: word.seg, words: [word] });
    }
    return out;
  });

  const centre = (gi: number) => {
    const current = win();
    if (gi < current.from || gi >= current.to) setWin(windowAround(gi, total));
    const el = list.querySelector<HTMLElement>(`[data-gi="${gi}"]`);
    if (el) list.scrollTop = el.offsetTop - list.clientHeight / 2 + el.offsetHeight / 2;
  };

  const onScroll = () => {
    const current = win();
    if (list.scrollTop < GROW_PX && current.from > 0) {
      // Keep the words in view where they are while words come in above.
      const before = list.scrollHeight;
      setWin(widen(current, "top", total));
      list.scrollTop += list.scrollHeight - before;
    } else if (list.scrollHeight - list.scrollTop - list.clientHeight < GROW_PX && current.to < total) {
      setWin(widen(current, "bottom", total));
    }
  };

  onMount(() => {
    props.ref?.({ centre, element: () => list });
    requestAnimationFrame(() => centre(props.target));
  });

  return (
    <div
      ref={list}
      class={`relative overflow-y-auto leading-7 select-none ${props.class ?? ""}`}
      onScroll={onScroll}
      onWheel={() => props.onTouch?.()}
      onPointerDown={() => props.onTouch?.()}
      data-testid="word-list"
    >
      <For each={groups()}>
        {(group) => (
          <div class="mb-3">
            <div class="font-mono text-xs opacity-60">{clockText(props.segmentStarts[group.seg] ?? group.words[0]!.start_ms)}</div>
            <p>
              <For each={group.words}>
                {(word, i) => {
                  const text = (w: ClipWord | undefined) => w && props.textOf(w);
                  const spacing = () => wordSpacing(text(group.words[i() - 1]), props.textOf(word), text(group.words[i() + 1]));
                  return (
                    <>
                      {props.renderWord(word, spacing)}
                      {spacing().gap}
                    </>
                  );
                }}
              </For>
            </p>
          </div>
        )}
      </For>
    </div>
  );
}
