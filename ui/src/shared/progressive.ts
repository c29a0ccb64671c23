// Draws a long list a few items per frame, so that a page of new items never
// holds the page for a long task: `drawn` is how many items to show by now,
// `caughtUp` says when every item is drawn.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";

export function createProgressive(total: Accessor<number>, perFrame: number): { drawn: Accessor<number>; caughtUp: Accessor<boolean> } {
  const [drawn, setDrawn] = createSignal(0);
  let frame = 0;
  const step = () => {
    frame = 0;
    setDrawn((count) => Math.min(total(), count + perFrame));
    if (drawn() < total()) frame = requestAnimationFrame(step);
  };
  createEffect(
    on(total, (count) => {
      // A list that shrank (a new source) starts drawing again from its start.
      if (count < drawn()) setDrawn(0);
      if (drawn() < count && frame === 0) frame = requestAnimationFrame(step);
    }),
  );
  onCleanup(() => cancelAnimationFrame(frame));
  return { drawn, caughtUp: () => drawn() >= total() };
}
