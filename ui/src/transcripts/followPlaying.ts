// The playing word: highlighted as it changes, and kept in view unless the
// user is looking elsewhere. A word inside the view (a margin in from its
// edges) moves nothing; after the user's own wheel or touch scrolling a
// button offers the way back instead; else the word is scrolled to the centre.
import { createEffect, createSignal, on, onMount, type Accessor } from "solid-js";
import { lowerWord } from "./wordRuns";

const FOLLOW_MARGIN_PX = 96;
const WHEEL_HOLD_MS = 2500;
const PLAYING_CLASSES = ["bg-primary", "text-primary-content", "rounded-sm"];

export interface Follow {
  /** Whether the "back to the word" button shows. */
  showBack: Accessor<boolean>;
  backToWord: () => void;
}

export function createFollow(options: {
  scroller: () => HTMLElement;
  playingGi: Accessor<number>;
  wordEl: (gi: number) => HTMLElement | null;
  bringIn: (gi: number) => void;
  /** A word field or the speaker menu is open: the view stays where it is. */
  held: () => boolean;
  /** What redraws words: the highlight is put back on the playing one after it. */
  redrawn: Accessor<unknown>;
}): Follow {
  const [showBack, setShowBack] = createSignal(false);
  let lastWheel = -Infinity;

  // The highlight moves from word to word, each lifted out of its line's text
  // while it plays; lines built again while the word plays get it back here.
  let lit: HTMLElement | null = null;
  createEffect(() => {
    const gi = options.playingGi();
    options.redrawn();
    if (lit) {
      lit.classList.remove(...PLAYING_CLASSES);
      lowerWord(lit);
    }
    lit = gi >= 0 ? options.wordEl(gi) : null;
    lit?.classList.add(...PLAYING_CLASSES);
  });

  createEffect(
    on(
      options.playingGi,
      (gi) => {
        if (gi < 0 || options.held()) return;
        options.bringIn(gi);
        const el = options.wordEl(gi);
        if (!el) return;
        const area = options.scroller().getBoundingClientRect();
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

  // The user's own scrolling holds the follow mode back. Passive, so that the
  // scroll never waits for the page's script.
  onMount(() => {
    const noteScroll = () => (lastWheel = performance.now());
    options.scroller().addEventListener("wheel", noteScroll, { passive: true });
    options.scroller().addEventListener("touchmove", noteScroll, { passive: true });
  });

  const backToWord = () => {
    lastWheel = -Infinity;
    setShowBack(false);
    const gi = options.playingGi();
    if (gi < 0) return;
    options.bringIn(gi);
    options.wordEl(gi)?.scrollIntoView({ block: "center", behavior: "smooth" });
  };

  return { showBack, backToWord };
}
