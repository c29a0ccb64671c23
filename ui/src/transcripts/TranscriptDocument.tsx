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
  lastAtOrBefore,
  newSpeakerFor,
  restoreWord,
  type Diarised,
  type ModelSegment,
  type ModelWord,
  type ReadingModel,
  type RosterEntry,
  type TranscriptEdits,
} from "./model";
import type { Player } from "./player";
import { formatMs, NO_SPEAKER_COLOUR, speakerColour } from "./records";
import { lineIndex, linesOf, sameWindow, startOf, stepToward, widen, windowAround, windowFor, type WordWindow } from "./wordWindow";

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
// A plain word carries no class at all: a window holds thousands of them,
// and every class is style work for each.
const CORRECTED_CLASS = "underline decoration-dotted decoration-2 underline-offset-4";
const REMOVED_CLASS = "line-through opacity-50";
const PLAYING_CLASSES = ["bg-primary", "text-primary-content", "rounded-sm"];
// What a line's estimated height is made of, before it is first drawn.
const LINE_PADDING_PX = 16;
const ROW_PX = 26;
const LINE_GUTTER_PX = 96;
const LINE_CHIP_CHARS = 14;
const AVERAGE_CHAR_PX = 8.5;

function sameList(a: ReadonlyArray<unknown>, b: ReadonlyArray<unknown>): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

interface MenuPlace {
  seg: number;
  top: number;
  left: number;
  /** The chip that opened the menu: focus goes back to it when the menu closes by key. */
  chip: HTMLElement;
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
  // The window in the page, and the one it grows towards a few hundred words
  // a frame, so that no frame builds more than a short stretch of text.
  let goal = windowAround(0, total);
  const [win, setWin] = createSignal<WordWindow>(startOf(goal, 0));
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
  const isPlayingLine = createSelector(playingSeg);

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
    const held = win();
    if (!windowed || sameWindow(next, held)) return;
    // Lines added or dropped below the view move nothing in it.
    if (next.from === held.from) return setWin(next);
    const anchor = anchorLine();
    setWin(next);
    if (anchor && anchor.el.isConnected) scroller.scrollTop += anchor.el.getBoundingClientRect().top - anchor.top;
    noteHeights();
  };

  let growFrame = 0;
  let grown = () => {};
  const grow = () => {
    growFrame = 0;
    if (sameWindow(win(), goal)) return grown();
    moveWindow(stepToward(win(), goal));
    growFrame = requestAnimationFrame(grow);
  };
  /** Aims the window at `next`; a word outside the page (`target`) is put in at once. */
  const aim = (next: WordWindow, target?: number) => {
    if (!windowed) return;
    goal = next;
    const held = win();
    if (target !== undefined && (target < held.from || target >= held.to)) moveWindow(startOf(next, target));
    if (!growFrame) growFrame = requestAnimationFrame(grow);
  };
  onMount(() => aim(goal));
  onCleanup(() => cancelAnimationFrame(growFrame));

  const bringIn = (gi: number) => aim(windowFor(goal, gi, total), gi);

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

  // The user's own scrolling holds the follow mode back. Passive, so that the
  // scroll never waits for the page's script.
  onMount(() => {
    const noteScroll = () => (lastWheel = performance.now());
    scroller.addEventListener("wheel", noteScroll, { passive: true });
    scroller.addEventListener("touchmove", noteScroll, { passive: true });
  });

  // Lines out of view are neither laid out nor painted (content-visibility),
  // so a change of the window costs what is in view, not the thousands of
  // words around it. Until a line is first drawn it stands at an estimated
  // height; when it is drawn above the view, the view is moved by the
  // difference so that the text read stays still.
  let rowChars = 80;
  const estimate = (seg: ModelSegment) => {
    const rows = Math.max(1, Math.ceil((seg.text.length + LINE_CHIP_CHARS) / rowChars));
    return `auto ${LINE_PADDING_PX + rows * ROW_PX}px`;
  };
  // Each line's height as the view last allowed for it.
  const heights = new WeakMap<Element, number>();
  /** Lines just put in above the view count at the height the view was moved by. */
  const noteHeights = () => {
    for (const el of scroller.children) if (!heights.has(el)) heights.set(el, el.getBoundingClientRect().height);
  };
  const sizes =
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver((entries) => {
          const top = scroller.getBoundingClientRect().top;
          let shift = 0;
          for (const entry of entries) {
            const height = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
            const before = heights.get(entry.target);
            heights.set(entry.target, height);
            if (before === undefined || before === height || !entry.target.isConnected) continue;
            if (entry.target.getBoundingClientRect().top + before <= top) shift += height - before;
          }
          if (shift !== 0) scroller.scrollTop += shift;
        });
  const measured = (el: HTMLElement) => {
    if (!sizes) return;
    sizes.observe(el);
    onCleanup(() => sizes.unobserve(el));
  };
  onMount(() => {
    // Text columns of about the width of an average character.
    rowChars = Math.max(20, Math.floor((scroller.clientWidth - LINE_GUTTER_PX) / AVERAGE_CHAR_PX));
  });
  onCleanup(() => sizes?.disconnect());

  // The markers above and below the lines widen the window as they near the view.
  let topMarker!: HTMLDivElement;
  let bottomMarker!: HTMLDivElement;
  onMount(() => {
    if (!windowed || typeof IntersectionObserver === "undefined") return;
    let armed = false;
    // Asked afresh once the window has grown: a marker still near the view widens it again.
    const askAgain = () => {
      for (const marker of [topMarker, bottomMarker]) {
        observer.unobserve(marker);
        observer.observe(marker);
      }
    };
    const observer = new IntersectionObserver(
      (entries) => {
        if (!armed || !sameWindow(win(), goal)) return;
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const next = widen(goal, entry.target === topMarker ? "top" : "bottom", total);
          if (!sameWindow(next, goal)) return aim(next);
        }
      },
      { root: scroller, rootMargin: MARKER_MARGIN },
    );
    grown = askAgain;
    observer.observe(topMarker);
    observer.observe(bottomMarker);
    const frame = requestAnimationFrame(() => {
      armed = true;
      askAgain();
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

  const commitWord = (gi: number, text: string, move: number, byKey: boolean) => {
    const original = model.words[gi]!.word.word;
    props.apply((e) => correctWord(e, gi, original, text));
    setEditing(null);
    if (move !== 0) openWord(gi + move);
    else if (byKey) focusWord(gi);
  };

  // ---------------------------------------------------------------- keyboard

  // One word at a time takes the Tab stop (a roving tabindex): the one last
  // reached by keyboard, else the playing word, else the first in the page.
  // The arrow keys move it; Enter acts as a click, F2 opens the word.
  const [keyGi, setKeyGi] = createSignal<number | null>(null);
  let stop: HTMLElement | null = null;
  createEffect(() => {
    lines();
    props.edits();
    editing();
    const wanted = keyGi() ?? (playingGi() >= 0 ? playingGi() : (lines()[0]?.words[0]?.gi ?? -1));
    const el = (wanted >= 0 ? wordEl(wanted) : null) ?? scroller.querySelector<HTMLElement>("[data-gi]");
    if (el === stop) return;
    stop?.removeAttribute("tabindex");
    stop = el;
    stop?.setAttribute("tabindex", "0");
  });

  const focusWord = (gi: number) => {
    if (gi < 0 || gi >= total) return;
    setKeyGi(gi);
    bringIn(gi);
    // The window may take the word in only now: focus it once it is drawn.
    queueMicrotask(() => {
      const el = wordEl(gi);
      if (!el) return;
      el.setAttribute("tabindex", "0");
      el.focus();
    });
  };

  /** The first word of the next (or previous) line that has words; the word itself at either end. */
  const lineStep = (gi: number, step: 1 | -1): number => {
    for (let seg = model.words[gi]!.seg + step; seg >= 0 && seg < model.segments.length; seg += step) {
      const first = model.segments[seg]!.words[0];
      if (first) return first.gi;
    }
    return gi;
  };

  const onWordKey = (e: KeyboardEvent) => {
    const word = (e.target as Element).closest?.<HTMLElement>("[data-gi]");
    if (!word || e.ctrlKey || e.metaKey || e.altKey) return;
    const gi = Number(word.dataset.gi);
    const moves: Record<string, number> = { ArrowRight: gi + 1, ArrowLeft: gi - 1, ArrowDown: lineStep(gi, 1), ArrowUp: lineStep(gi, -1) };
    if (e.key in moves) {
      e.preventDefault();
      focusWord(Math.min(total - 1, Math.max(0, moves[e.key]!)));
    } else if (e.key === "Enter" || e.key === "F2") {
      e.preventDefault();
      if (e.key === "F2" || props.fixWords) openWord(gi);
      else props.player.playFrom(model.words[gi]!.word.start_ms);
    }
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
    setMenu({ seg, chip, ...placeMenu(chip.getBoundingClientRect(), rows, { width: window.innerWidth, height: window.innerHeight }) });
    // The menu takes focus: its current speaker's entry, else its first.
    queueMicrotask(() => (menuEl?.querySelector<HTMLElement>("[aria-checked=true]") ?? menuItems()[0])?.focus());
  };
  const menuItems = () => [...(menuEl?.querySelectorAll<HTMLElement>("[role=menuitem], [role=menuitemradio]") ?? [])];
  /** Closes the menu; focus inside it goes back to the chip that opened it, not to the page. */
  const closeMenu = () => {
    const chip = menu()?.chip;
    const focused = Boolean(menuEl?.contains(document.activeElement));
    setMenu(null);
    if (focused && chip?.isConnected) chip.focus({ preventScroll: true });
  };
  const choose = (operation: Operation) => {
    props.apply(operation);
    closeMenu();
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      (e.key === "Home" ? items[0] : items[items.length - 1])?.focus();
    } else if (e.key === "Tab") {
      // Tab leaves the menu, which must not stay open behind the focus.
      e.preventDefault();
      closeMenu();
    }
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

  // Words are plain elements, built again only when their line's corrections
  // or its open field change: a long window is thousands of them.
  const renderWords = (words: ModelWord[], corrections: Array<string | undefined>, open: number | null): JSX.Element[] =>
    words.map((w, i) => {
      const gi = w.gi;
      const original = w.word.word.trim();
      const corrected = corrections[i];
      if (gi === open) {
        return (
          <>
            <WordField
              text={corrected ?? original}
              edited={corrected !== undefined}
              onCommit={(text, move, byKey) => commitWord(gi, text, move, byKey)}
              onCancel={() => {
                setEditing(null);
                focusWord(gi);
              }}
              onRestore={() => {
                props.apply((e) => restoreWord(e, gi));
                setEditing(null);
              }}
            />{" "}
          </>
        );
      }
      const removed = corrected === "";
      const cls = corrected === undefined ? undefined : removed ? REMOVED_CLASS : CORRECTED_CLASS;
      const title = corrected === undefined ? undefined : t("transcripts.document.originally", { word: original });
      const text = removed || corrected === undefined ? original : corrected;
      return (
        <>
          <span data-gi={gi} class={cls} title={title}>
            {text}
          </span>{" "}
        </>
      );
    });

  // The playing word's highlight moves from element to element; lines built
  // again while it plays get it back here.
  let lit: Element | null = null;
  createEffect(() => {
    const gi = playingGi();
    lines();
    props.edits();
    editing();
    lit?.classList.remove(...PLAYING_CLASSES);
    lit = gi >= 0 ? wordEl(gi) : null;
    lit?.classList.add(...PLAYING_CLASSES);
  });

  const Line = (seg: ModelSegment, first: Accessor<boolean>): JSX.Element => {
    const speaker = () => effectiveSpeaker(props.edits(), props.diarised, seg.index);
    const corrections = createMemo(
      () => {
        const edits = props.edits().word_edits;
        return seg.words.map((w) => edits[String(w.gi)]);
      },
      undefined,
      { equals: sameList },
    );
    const firstGi = seg.words[0]?.gi ?? -1;
    const lastGi = seg.words[seg.words.length - 1]?.gi ?? -1;
    const openHere = createMemo(() => {
      const gi = editing();
      return gi !== null && gi >= firstGi && gi <= lastGi ? gi : null;
    });
    return (
      <div
        ref={measured}
        data-seg={seg.index}
        class="flex gap-3 px-1 py-2 [content-visibility:auto]"
        style={{ "contain-intrinsic-size": estimate(seg) }}
        data-testid="transcript-line"
      >
        <button
          type="button"
          class="w-14 shrink-0 pt-1 text-right font-mono text-xs tabular-nums opacity-70 hover:opacity-100"
          classList={{ "text-primary font-semibold !opacity-100": isPlayingLine(seg.index) }}
          title={t("transcripts.document.playFromHere")}
          onClick={() => props.player.playFrom(seg.start_ms)}
        >
          {formatMs(seg.start_ms + props.timeOffset)}
        </button>
        <p class="min-w-0 flex-1 cursor-pointer leading-relaxed" data-tour={first() ? "reader-words" : undefined}>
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
            {renderWords(seg.words, corrections(), openHere())}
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
        class="h-full overflow-y-auto px-2 py-2 will-change-transform sm:px-4 [overflow-anchor:none]"
        classList={{ "select-text": true }}
        data-testid="transcript-document"
        onPointerDown={onPointerDown}
        onClick={onClick}
        onDblClick={onDoubleClick}
        onKeyDown={onWordKey}
        onFocusIn={(e) => {
          const word = (e.target as Element).closest?.<HTMLElement>("[data-gi]");
          if (word) setKeyGi(Number(word.dataset.gi));
        }}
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
            aria-label={t("transcripts.speakerMenu.title")}
            class="fixed z-40 w-60 rounded-box border border-base-300 bg-base-100 p-1 shadow-xl"
            onKeyDown={onMenuKey}
            onFocusOut={(e) => {
              // Focus that leaves the menu (a click elsewhere, the window) closes it.
              if (e.relatedTarget && !menuEl?.contains(e.relatedTarget as Node)) closeMenu();
            }}
            style={{ top: `${place().top}px`, left: `${place().left}px` }}
            data-testid="speaker-menu"
          >
            <p class="px-3 py-2 text-xs font-semibold uppercase tracking-wide opacity-70">{t("transcripts.speakerMenu.title")}</p>
            <ul class="menu menu-sm w-full p-0">
              <For each={props.roster()}>
                {(entry) => (
                  <li>
                    <button
                      type="button"
                      role="menuitemradio"
                      aria-checked={menuSpeaker() === entry.id}
                      onClick={() => choose((e) => assignSpeaker(e, props.diarised, place().seg, entry.id))}
                    >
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
  /** `byKey`: ended with Enter or Tab, so the keyboard's place stays on the word. */
  onCommit: (text: string, move: number, byKey: boolean) => void;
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
            finish(() => props.onCommit(value(), 0, true));
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            finish(props.onCancel);
          } else if (e.key === "Tab") {
            e.preventDefault();
            finish(() => props.onCommit(value(), e.shiftKey ? -1 : 1, true));
          }
        }}
        onBlur={() => finish(() => props.onCommit(value(), 0, false))}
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
