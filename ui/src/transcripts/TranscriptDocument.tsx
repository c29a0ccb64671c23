// The reader's text: a window of lines (each with its time, its speaker chip
// and its words), the playing word followed as it changes, words opened for
// correction in place, and the speaker menu of a line.
import { createEffect, createMemo, createSelector, createSignal, For, on, onCleanup, onMount, Show, type Accessor, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import {
  assignSpeaker,
  correctWord,
  effectiveSpeaker,
  isEdited,
  lastAtOrBefore,
  newSpeakerFor,
  restoreWord,
  shownWord,
  type Diarised,
  type ModelSegment,
  type ModelWord,
  type ReadingModel,
  type RosterEntry,
  type TranscriptEdits,
} from "./model";
import type { Player } from "./player";
import { formatMs, NO_SPEAKER_COLOUR, speakerColour } from "./records";
import { lineIndex, linesOf, sameWindow, widen, windowAround, windowFor, type WordWindow } from "./wordWindow";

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

const FOLLOW_MARGIN_PX = 96;
const WHEEL_HOLD_MS = 2500;
const MARKER_MARGIN = "400px 0px";
const CLICK_SLOP_PX = 4;
const MENU_WIDTH = 240;

interface MenuPlace {
  seg: number;
  top: number;
  left: number;
}

/** Where the speaker menu goes: below the chip, else above it, inside the window's edges. */
export function placeMenu(chip: { top: number; bottom: number; left: number }, rows: number, view: { width: number; height: number }): { top: number; left: number } {
  const left = Math.min(Math.max(8, chip.left), Math.max(8, view.width - 8 - MENU_WIDTH));
  const height = 56 + 36 * rows;
  const below = chip.bottom + 6;
  return { left, top: below + height > view.height ? Math.max(8, chip.top - 6 - height) : below };
}

export function TranscriptDocument(props: DocumentProps): JSX.Element {
  const model = props.model;
  const total = model.words.length;
  const windowed = total > 0;
  const index = lineIndex(model);
  const [win, setWin] = createSignal<WordWindow>(windowAround(0, total));
  const [editing, setEditing] = createSignal<number | null>(null);
  const [menu, setMenu] = createSignal<MenuPlace | null>(null);
  const [showBack, setShowBack] = createSignal(false);
  let scroller!: HTMLDivElement;
  let menuEl: HTMLDivElement | undefined;
  let lastWheel = -Infinity;

  createEffect(() => props.onBusy?.(editing() !== null || menu() !== null));

  const lines = createMemo<ModelSegment[]>(() => {
    if (!windowed) return model.segments;
    const [first, last] = linesOf(index, win());
    return model.segments.slice(first, last + 1);
  });
  const playingGi = createMemo(() => lastAtOrBefore(model.wordStarts, props.player.position()));
  const playingSeg = createMemo(() => lastAtOrBefore(model.segStarts, props.player.position()));
  const isPlayingWord = createSelector(playingGi);
  const isPlayingLine = createSelector(playingSeg);
  const isEditingWord = createSelector(editing);

  const wordEl = (gi: number) => scroller.querySelector<HTMLElement>(`[data-gi="${gi}"]`);

  /** The first line at least partly in view, and where it stands. */
  const anchorLine = (): { el: Element; top: number } | null => {
    const top = scroller.getBoundingClientRect().top;
    const all = scroller.querySelectorAll("[data-seg]");
    let lo = 0;
    let hi = all.length - 1;
    let found: Element | null = null;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (all[mid]!.getBoundingClientRect().bottom > top) {
        found = all[mid]!;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    return found ? { el: found, top: found.getBoundingClientRect().top } : null;
  };

  /** Moves the window while the lines in view stay where they are on screen. */
  const moveWindow = (next: WordWindow) => {
    if (!windowed || sameWindow(next, win())) return;
    const anchor = anchorLine();
    setWin(next);
    if (anchor && anchor.el.isConnected) scroller.scrollTop += anchor.el.getBoundingClientRect().top - anchor.top;
  };

  const bringIn = (gi: number) => moveWindow(windowFor(win(), gi, total));

  const scrollToWord = (gi: number, behavior: ScrollBehavior) => {
    bringIn(gi);
    wordEl(gi)?.scrollIntoView({ block: "center", behavior });
  };

  // The playing word stays in view unless the user is looking elsewhere.
  createEffect(
    on(
      playingGi,
      (gi) => {
        if (gi < 0 || editing() !== null || menu() !== null) return;
        bringIn(gi);
        const el = wordEl(gi);
        if (!el) return;
        const area = scroller.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        if (box.top >= area.top + FOLLOW_MARGIN_PX && box.bottom <= area.bottom - FOLLOW_MARGIN_PX) {
          setShowBack(false);
          return;
        }
        if (performance.now() - lastWheel < WHEEL_HOLD_MS) {
          setShowBack(true);
          return;
        }
        setShowBack(false);
        el.scrollIntoView({ block: "center", behavior: "smooth" });
      },
      { defer: true },
    ),
  );

  const backToWord = () => {
    lastWheel = -Infinity;
    setShowBack(false);
    const gi = playingGi();
    if (gi >= 0) scrollToWord(gi, "smooth");
  };

  // The markers above and below the lines widen the window as they near the view.
  let topMarker!: HTMLDivElement;
  let bottomMarker!: HTMLDivElement;
  onMount(() => {
    if (!windowed || typeof IntersectionObserver === "undefined") return;
    let armed = false;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!armed) return;
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const side = entry.target === topMarker ? "top" : "bottom";
          const before = win();
          moveWindow(widen(before, side, total));
          if (!sameWindow(before, win())) {
            // Asked afresh: a marker still near the view widens again.
            observer.unobserve(entry.target);
            observer.observe(entry.target);
          }
        }
      },
      { root: scroller, rootMargin: MARKER_MARGIN },
    );
    observer.observe(topMarker);
    observer.observe(bottomMarker);
    const frame = requestAnimationFrame(() => {
      armed = true;
      observer.unobserve(topMarker);
      observer.unobserve(bottomMarker);
      observer.observe(topMarker);
      observer.observe(bottomMarker);
    });
    onCleanup(() => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    });
  });

  // ---------------------------------------------------------------- words

  const openWord = (gi: number) => {
    if (gi < 0 || gi >= total) return;
    props.player.pause();
    window.getSelection()?.removeAllRanges();
    bringIn(gi);
    setEditing(gi);
  };

  const commitWord = (gi: number, text: string, move: number) => {
    const original = model.words[gi]!.word.word;
    props.apply((e) => correctWord(e, gi, original, text));
    setEditing(null);
    if (move !== 0) openWord(gi + move);
  };

  let press: { gi: number; x: number; y: number } | null = null;
  const onPointerDown = (e: PointerEvent) => {
    press = null;
    if (e.button !== 0) return;
    const target = e.target as Element;
    if (target.closest("button, input, textarea, select, [data-speaker-menu]")) return;
    const word = target.closest<HTMLElement>("[data-gi]");
    if (word) press = { gi: Number(word.dataset.gi), x: e.clientX, y: e.clientY };
  };
  const onClick = (e: MouseEvent) => {
    const held = press;
    press = null;
    if (!held || e.detail > 1) return;
    if (Math.hypot(e.clientX - held.x, e.clientY - held.y) > CLICK_SLOP_PX) return;
    const selection = window.getSelection();
    if (selection && !selection.isCollapsed && selection.toString() !== "") return;
    if (props.fixWords) openWord(held.gi);
    else props.player.playFrom(model.words[held.gi]!.word.start_ms);
  };
  const onDoubleClick = (e: MouseEvent) => {
    const target = e.target as Element;
    if (target.closest("button, input, textarea, select, [data-speaker-menu]")) return;
    const word = target.closest<HTMLElement>("[data-gi]");
    if (word) openWord(Number(word.dataset.gi));
  };

  // ---------------------------------------------------------------- speaker menu

  const openMenu = (seg: number, chip: HTMLElement) => {
    props.player.pause();
    const line = effectiveSpeaker(props.edits(), props.diarised, seg);
    const rows = props.roster().length + (line === null ? 1 : 2);
    setMenu({ seg, ...placeMenu(chip.getBoundingClientRect(), rows, { width: window.innerWidth, height: window.innerHeight }) });
  };
  const closeMenu = () => setMenu(null);
  const choose = (operation: Operation) => {
    props.apply(operation);
    closeMenu();
  };
  const onDocumentPress = (e: PointerEvent) => {
    if (menu() && menuEl && !menuEl.contains(e.target as Node)) closeMenu();
  };
  const onDocumentKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && menu()) {
      e.preventDefault();
      closeMenu();
    }
  };
  document.addEventListener("pointerdown", onDocumentPress, true);
  document.addEventListener("keydown", onDocumentKey);
  window.addEventListener("resize", closeMenu);
  onCleanup(() => {
    document.removeEventListener("pointerdown", onDocumentPress, true);
    document.removeEventListener("keydown", onDocumentKey);
    window.removeEventListener("resize", closeMenu);
  });

  // ---------------------------------------------------------------- rendering

  const Word = (w: ModelWord): JSX.Element => {
    const original = w.word.word.trim();
    const edited = () => isEdited(props.edits(), w.gi);
    const shown = () => shownWord(props.edits(), w.gi, w.word.word);
    return (
      <>
        <Show
          when={isEditingWord(w.gi)}
          fallback={
            <span
              data-gi={w.gi}
              class="word cursor-pointer rounded-sm px-px"
              classList={{
                "bg-primary text-primary-content": isPlayingWord(w.gi),
                "underline decoration-dotted decoration-2 underline-offset-4": edited() && shown() !== "",
                "line-through opacity-50": edited() && shown() === "",
              }}
              title={edited() ? t("transcripts.document.originally", { word: original }) : undefined}
            >
              {edited() && shown() === "" ? original : shown()}
            </span>
          }
        >
          <WordField
            text={shown()}
            edited={edited()}
            onCommit={(text, move) => commitWord(w.gi, text, move)}
            onCancel={() => setEditing(null)}
            onRestore={() => {
              props.apply((e) => restoreWord(e, w.gi));
              setEditing(null);
            }}
          />
        </Show>{" "}
      </>
    );
  };

  const Line = (seg: ModelSegment, first: Accessor<boolean>): JSX.Element => {
    const speaker = () => effectiveSpeaker(props.edits(), props.diarised, seg.index);
    return (
      <div data-seg={seg.index} class="flex gap-3 py-2" data-testid="transcript-line">
        <button
          type="button"
          class="w-14 shrink-0 pt-1 text-right font-mono text-xs tabular-nums opacity-70 hover:opacity-100"
          classList={{ "text-primary font-semibold !opacity-100": isPlayingLine(seg.index) }}
          title={t("transcripts.document.playFromHere")}
          onClick={() => props.player.playFrom(seg.start_ms)}
        >
          {formatMs(seg.start_ms + props.timeOffset)}
        </button>
        <p class="min-w-0 flex-1 leading-relaxed" data-tour={first() ? "reader-words" : undefined}>
          <button
            type="button"
            class="me-2 inline-flex max-w-full items-center gap-1.5 rounded-full border border-base-300 px-2 align-[0.1em] text-xs font-medium leading-5 hover:bg-base-200"
            title={t("transcripts.document.changeSpeaker")}
            data-tour={first() ? "reader-speaker-chip" : undefined}
            data-testid="speaker-chip"
            onClick={(e) => openMenu(seg.index, e.currentTarget)}
          >
            <span class="size-2.5 shrink-0 rounded-full" style={{ background: speaker() === null ? NO_SPEAKER_COLOUR : speakerColour(speaker()!) }} />
            <span class="truncate">{speaker() === null ? t("transcripts.common.noSpeaker") : props.speakerName(speaker()!)}</span>
          </button>
          <Show when={seg.words.length > 0} fallback={<span class="opacity-80">{seg.text}</span>}>
            <For each={seg.words}>{(w) => Word(w)}</For>
          </Show>
        </p>
      </div>
    );
  };

  const menuSpeaker = () => {
    const place = menu();
    return place ? effectiveSpeaker(props.edits(), props.diarised, place.seg) : null;
  };

  return (
    <div class="relative min-h-0 flex-1">
      <div
        ref={scroller}
        class="h-full overflow-y-auto px-2 py-2 sm:px-4 [overflow-anchor:none]"
        classList={{ "select-text": true }}
        data-testid="transcript-document"
        onPointerDown={onPointerDown}
        onClick={onClick}
        onDblClick={onDoubleClick}
        onWheel={() => (lastWheel = performance.now())}
        onTouchMove={() => (lastWheel = performance.now())}
        onScroll={closeMenu}
      >
        <div ref={topMarker} class="h-px" aria-hidden="true" />
        <For each={lines()}>{(seg, i) => Line(seg, () => i() === 0)}</For>
        <div ref={bottomMarker} class="h-px" aria-hidden="true" />
      </div>
      <Show when={showBack() && props.player.playing()}>
        <button type="button" class="btn btn-sm btn-primary absolute bottom-4 left-1/2 -translate-x-1/2 shadow-lg" onClick={backToWord} data-testid="back-to-word">
          {t("transcripts.document.backToWord")}
        </button>
      </Show>
      <Show when={menu()}>
        {(place) => (
          <div
            ref={menuEl}
            data-speaker-menu
            role="menu"
            class="fixed z-40 w-60 rounded-box border border-base-300 bg-base-100 p-1 shadow-xl"
            style={{ top: `${place().top}px`, left: `${place().left}px` }}
            data-testid="speaker-menu"
          >
            <p class="px-3 py-2 text-xs font-semibold uppercase tracking-wide opacity-70">{t("transcripts.speakerMenu.title")}</p>
            <ul class="menu menu-sm w-full p-0">
              <For each={props.roster()}>
                {(entry) => (
                  <li>
                    <button type="button" role="menuitem" onClick={() => choose((e) => assignSpeaker(e, props.diarised, place().seg, entry.id))}>
                      <span class="size-2.5 rounded-full" style={{ background: speakerColour(entry.id) }} />
                      <span class="flex-1 truncate">{props.speakerName(entry.id)}</span>
                      <Show when={menuSpeaker() === entry.id}>
                        <Icon name="check" class="size-4" />
                      </Show>
                    </button>
                  </li>
                )}
              </For>
              <li>
                <button type="button" role="menuitem" onClick={() => choose((e) => newSpeakerFor(e, props.diarised, place().seg))}>
                  <Icon name="plus" class="size-4" />
                  {t("transcripts.speakerMenu.newSpeaker")}
                </button>
              </li>
              <Show when={menuSpeaker() !== null}>
                <li>
                  <button type="button" role="menuitem" onClick={() => choose((e) => assignSpeaker(e, props.diarised, place().seg, 0))}>
                    <span class="size-2.5 rounded-full" style={{ background: NO_SPEAKER_COLOUR }} />
                    {t("transcripts.common.noSpeaker")}
                  </button>
                </li>
              </Show>
            </ul>
          </div>
        )}
      </Show>
    </div>
  );
}

/** A word opened for correction: Enter or leaving commits, Escape cancels, Tab moves on. */
function WordField(props: {
  text: string;
  edited: boolean;
  onCommit: (text: string, move: number) => void;
  onCancel: () => void;
  onRestore: () => void;
}): JSX.Element {
  const [value, setValue] = createSignal(props.text);
  let done = false;
  const finish = (action: () => void) => {
    if (done) return;
    done = true;
    action();
  };
  return (
    <span class="inline-flex items-center gap-1 align-baseline">
      <input
        ref={(el) =>
          queueMicrotask(() => {
            el.focus();
            el.select();
          })
        }
        class="input input-xs h-7 px-1 font-[inherit] text-base"
        style={{ width: `${Math.max(3, value().length + 1) + 1}ch` }}
        value={value()}
        aria-label={t("transcripts.document.correct")}
        data-testid="word-field"
        onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            finish(() => props.onCommit(value(), 0));
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            finish(props.onCancel);
          } else if (e.key === "Tab") {
            e.preventDefault();
            finish(() => props.onCommit(value(), e.shiftKey ? -1 : 1));
          }
        }}
        onBlur={() => finish(() => props.onCommit(value(), 0))}
      />
      <Show when={props.edited}>
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-square"
          title={t("transcripts.document.restore")}
          aria-label={t("transcripts.document.restore")}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => finish(props.onRestore)}
        >
          <Icon name="undo" class="size-3.5" />
        </button>
      </Show>
    </span>
  );
}
