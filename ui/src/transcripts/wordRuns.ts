// A line's words as the page draws them: the plain words of a line in runs of
// text, and a word that needs an element of its own in a span (`data-gi`):
// a corrected one, and the playing one or the one holding the keyboard's
// place, which are lifted out of their run while they need it and put back
// after. A window holds thousands of words, and a run costs the browser a
// fraction of an element per word to style, lay out and paint.
//
// Lifting splits the run's text node where the word starts and ends, so a
// text selection elsewhere in the line stays where it is.
import { t } from "../i18n";
import { wordGap } from "../styles/textLines";
import type { ModelWord } from "./model";

const CORRECTED_CLASS = "underline decoration-dotted decoration-2 underline-offset-4";
const REMOVED_CLASS = "line-through opacity-50";

/** A run's words: the first one's index and where each starts and ends in the node's text. */
interface Run {
  first: number;
  starts: number[];
  ends: number[];
}

const runs = new WeakMap<Text, Run>();

/** The word's text as shown: the correction, or the transcript's own word (also when corrected to nothing). */
export function shownWord(word: ModelWord, correction: string | undefined): string {
  return correction === undefined || correction === "" ? word.word.word.trim() : correction;
}

/** A corrected word's span: underlined with the original in its tooltip, or struck through when removed. */
export function correctedWord(word: ModelWord, correction: string): HTMLElement {
  const el = document.createElement("span");
  el.dataset.gi = String(word.gi);
  el.className = correction === "" ? REMOVED_CLASS : CORRECTED_CLASS;
  el.title = t("transcripts.document.originally", { word: word.word.word.trim() });
  el.textContent = shownWord(word, correction);
  return el;
}

/** The nodes of a line's words, each followed by its blank (none between Chinese or Japanese words): runs of text, and a span for each corrected word. */
export function drawWords(words: ModelWord[], corrections: ReadonlyArray<string | undefined>): Node[] {
  const nodes: Node[] = [];
  let text = "";
  let run: Run | null = null;
  const flush = () => {
    if (text === "") return;
    const node = document.createTextNode(text);
    if (run) runs.set(node, run);
    nodes.push(node);
    text = "";
    run = null;
  };
  const shown = words.map((word, i) => shownWord(word, corrections[i]));
  words.forEach((word, i) => {
    const correction = corrections[i];
    const gap = wordGap(shown[i]!, shown[i + 1]);
    if (correction !== undefined) {
      flush();
      nodes.push(correctedWord(word, correction));
      text = gap;
      return;
    }
    run ??= { first: word.gi, starts: [], ends: [] };
    run.starts.push(text.length);
    text += shown[i];
    run.ends.push(text.length);
    text += gap;
  });
  flush();
  return nodes;
}

/** The run holding word `gi` in `container`, and the word's place in it. */
function runOf(container: Element, gi: number): { node: Text; run: Run; k: number } | null {
  for (const node of container.childNodes) {
    const run = node.nodeType === Node.TEXT_NODE ? runs.get(node as Text) : undefined;
    if (!run) continue;
    const k = gi - run.first;
    if (k >= 0 && k < run.starts.length) return { node: node as Text, run, k };
  }
  return null;
}

/** Keeps the part of `run` from word `from` on, its offsets counted from `base`. */
function tail(run: Run, from: number, base: number): Run {
  return { first: run.first + from, starts: run.starts.slice(from).map((s) => s - base), ends: run.ends.slice(from).map((e) => e - base) };
}

/** The element of word `gi` in the line's `container`, taking it out of its run when it has none. */
export function liftWord(container: Element, gi: number): HTMLElement | null {
  const existing = container.querySelector<HTMLElement>(`[data-gi="${gi}"]`);
  if (existing) return existing;
  const found = runOf(container, gi);
  if (!found) return null;
  const { node, run, k } = found;
  const start = run.starts[k]!;
  const end = run.ends[k]!;
  let word = node;
  if (start > 0) {
    word = node.splitText(start);
    runs.set(node, { first: run.first, starts: run.starts.slice(0, k), ends: run.ends.slice(0, k) });
  } else {
    runs.delete(node);
  }
  if (end - start < word.length) runs.set(word.splitText(end - start), tail(run, k + 1, end));
  const el = document.createElement("span");
  el.dataset.gi = String(gi);
  el.dataset.lifted = "";
  word.replaceWith(el);
  el.append(word);
  return el;
}

/** Puts a lifted word back as text once nothing marks it (no class, not the keyboard's stop). */
export function lowerWord(el: HTMLElement): void {
  if (!("lifted" in el.dataset) || el.classList.length > 0 || el.hasAttribute("tabindex") || !el.parentNode) return;
  const text = document.createTextNode(el.textContent ?? "");
  runs.set(text, { first: Number(el.dataset.gi), starts: [0], ends: [text.length] });
  el.replaceWith(text);
}

interface Caret {
  node: Node;
  offset: number;
}

/** The text position under a point, by either name the web views give it. */
function caretAt(x: number, y: number): Caret | null {
  const doc = document as Document & { caretRangeFromPoint?: (x: number, y: number) => Range | null };
  if (typeof doc.caretPositionFromPoint === "function") {
    const position = doc.caretPositionFromPoint(x, y);
    return position ? { node: position.offsetNode, offset: position.offset } : null;
  }
  const range = doc.caretRangeFromPoint?.(x, y);
  return range ? { node: range.startContainer, offset: range.startOffset } : null;
}

/** The word of a run under the point `x`, `y`: only when the point is on its letters, not a blank beside them. */
export function wordAtPoint(container: Element, x: number, y: number): number | null {
  const caret = caretAt(x, y);
  const run = caret && caret.node.nodeType === Node.TEXT_NODE && container.contains(caret.node) ? runs.get(caret.node as Text) : undefined;
  if (!caret || !run) return null;
  let k = -1;
  while (k + 1 < run.starts.length && run.starts[k + 1]! <= caret.offset) k++;
  if (k < 0 || caret.offset > run.ends[k]!) return null;
  const range = document.createRange();
  range.setStart(caret.node, run.starts[k]!);
  range.setEnd(caret.node, run.ends[k]!);
  const on = [...range.getClientRects()].some((r) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom);
  return on ? run.first + k : null;
}
