// A guided tour: cards that point at parts of a page while the rest is dimmed.
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { rich } from "../i18n/Rich";
import { t } from "../i18n";
import { isTourSeen, markTourSeen } from "./seen";
import { growRect, HIGHLIGHT_PAD, placeCard, type Rect } from "./placement";

export interface TourStep {
  id: string;
  title: string;
  body: string;
  target?: string | string[];
  placement?: string;
  table?: { columns: string[]; rows: string[][] };
}

export type TourEndReason = "completed" | "skipped";

export interface TourProps {
  open: boolean;
  steps: TourStep[];
  onEnd: (reason: TourEndReason) => void;
  onStep?: (stepId: string | null) => void;
}

const FIND_TIMEOUT_MS = 2000;
const OPENED_SECTION_DELAY_MS = 250;

const prefersReducedMotion = () => {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
};

/** Opens every collapsed section around the element; true when one had to be opened. */
export function openCollapsedAncestors(el: Element): boolean {
  let opened = false;
  for (let node = el.parentElement; node; node = node.parentElement) {
    if (!node.classList.contains("collapse")) continue;
    const toggle = node.querySelector(":scope > input[type=checkbox]") as HTMLInputElement | null;
    if (toggle && !toggle.checked) {
      toggle.checked = true;
      toggle.dispatchEvent(new Event("change", { bubbles: true }));
      opened = true;
    }
  }
  return opened;
}

function sameStep(a: TourStep | undefined, b: TourStep | undefined): boolean {
  return a === b || (a !== undefined && b !== undefined && JSON.stringify(a) === JSON.stringify(b));
}

function hasLayoutBox(el: Element): boolean {
  const r = el.getBoundingClientRect();
  return r.width > 0 || r.height > 0;
}

function toRect(r: DOMRect): Rect {
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}

export function Tour(props: TourProps): JSX.Element {
  const [index, setIndex] = createSignal(0);
  const [target, setTarget] = createSignal<Element | null>(null);
  const [targetRect, setTargetRect] = createSignal<Rect | null>(null);
  const [cardPos, setCardPos] = createSignal<{ top: number; left: number } | null>(null);
  // While a step's target is being looked for, the card has no place yet.
  const [searching, setSearching] = createSignal(false);
  let card: HTMLDivElement | undefined;
  let primary: HTMLButtonElement | undefined;
  let skip: HTMLButtonElement | undefined;
  let ended = false;

  const insideCard = (target: EventTarget | null) => target instanceof Node && Boolean(card?.contains(target));
  // A page may rebuild its steps while the tour shows (the Get Clips key step
  // follows the chosen model): that neither restarts the tour nor, unless the
  // current step itself changed, looks for its target again.
  const visible = createMemo(() => props.open && props.steps.length > 0);
  const step = createMemo(() => props.steps[Math.min(index(), props.steps.length - 1)], undefined, { equals: sameStep });
  const isLast = () => index() >= props.steps.length - 1;

  const end = (reason: TourEndReason) => {
    if (ended) return;
    ended = true;
    props.onStep?.(null);
    props.onEnd(reason);
  };

  // Reset for every opening.
  createEffect(
    on(visible, (shown) => {
      if (shown) {
        ended = false;
        setIndex(0);
      }
    }),
  );

  // Entering a step: report it, hide the card, focus the primary button, find the target.
  createEffect(
    on([visible, step], ([shown, current]) => {
      if (!shown || !current) return;
      props.onStep?.(current.id);
      setCardPos(null);
      setTarget(null);
      setTargetRect(null);
      queueMicrotask(() => primary?.focus());
      const selectors = current.target === undefined ? [] : [current.target].flat();
      setSearching(selectors.length > 0);
      if (selectors.length === 0) return;
      let cancelled = false;
      let frame = 0;
      let delay: ReturnType<typeof setTimeout> | undefined;
      const started = performance.now();
      const search = () => {
        if (cancelled) return;
        for (const selector of selectors) {
          const el = document.querySelector(selector);
          if (!el) continue;
          const opened = openCollapsedAncestors(el);
          if (hasLayoutBox(el)) {
            const reduced = prefersReducedMotion();
            const reveal = () => {
              if (cancelled) return;
              el.scrollIntoView({ block: "center", inline: "center", behavior: reduced ? "auto" : "smooth" });
              setTarget(el);
              setSearching(false);
            };
            if (opened && !reduced) delay = setTimeout(reveal, OPENED_SECTION_DELAY_MS);
            else reveal();
            return;
          }
          break;
        }
        if (performance.now() - started < FIND_TIMEOUT_MS) frame = requestAnimationFrame(search);
        else setSearching(false);
      };
      search();
      onCleanup(() => {
        cancelled = true;
        cancelAnimationFrame(frame);
        clearTimeout(delay);
      });
    }),
  );

  // Follow the target while it moves, scrolls or changes size; place the card beside it.
  createEffect(() => {
    if (!visible()) return;
    const el = target();
    const current = step();
    if (searching()) return;
    let frame = 0;
    const track = () => {
      const rect = el ? toRect(el.getBoundingClientRect()) : null;
      const previous = targetRect();
      if (JSON.stringify(rect) !== JSON.stringify(previous)) setTargetRect(rect);
      if (card) {
        const size = { width: card.offsetWidth, height: card.offsetHeight };
        const viewport = { width: window.innerWidth, height: window.innerHeight };
        const pos = rect
          ? placeCard(rect, size, viewport, current?.placement)
          : { top: (viewport.height - size.height) / 2, left: (viewport.width - size.width) / 2 };
        const held = cardPos();
        if (!held || held.top !== pos.top || held.left !== pos.left) setCardPos({ top: pos.top, left: pos.left });
      }
      frame = requestAnimationFrame(track);
    };
    track();
    const onResize = () => el?.scrollIntoView({ block: "center", inline: "center" });
    window.addEventListener("resize", onResize);
    onCleanup(() => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", onResize);
    });
  });

  // While open, the tour owns the keyboard and the wheel.
  createEffect(() => {
    if (!visible()) return;
    const onKey = (e: KeyboardEvent) => {
      e.stopPropagation();
      if (e.key === "Escape") {
        e.preventDefault();
        end("skipped");
      } else if (e.key === "Tab") {
        e.preventDefault();
        (document.activeElement === primary ? skip : primary)?.focus();
      } else if (!insideCard(e.target)) {
        e.preventDefault();
      }
    };
    const stopWheel = (e: WheelEvent) => {
      if (!insideCard(e.target)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey, true);
    const swallow = (e: KeyboardEvent) => e.stopPropagation();
    window.addEventListener("keyup", swallow, true);
    window.addEventListener("wheel", stopWheel, { capture: true, passive: false });
    onCleanup(() => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", swallow, true);
      window.removeEventListener("wheel", stopWheel, { capture: true });
    });
  });

  const hole = () => {
    const rect = targetRect();
    if (!rect) return { top: window.innerHeight / 2, left: window.innerWidth / 2, width: 0, height: 0 };
    return growRect(rect, HIGHLIGHT_PAD);
  };

  return (
    <Show when={visible() && step()}>
      {(current) => (
        <Portal>
          <div class="fixed inset-0 z-[1000]" data-testid="tour" onPointerDown={(e) => e.preventDefault()}>
            {/* Styles in markup are refused by the page's policy: fixed looks are
                classes, only the measured places are set as properties. */}
            <div
              class="pointer-events-none fixed rounded-box shadow-[0_0_0_200vmax_rgb(0_0_0/0.6)] motion-safe:transition-[top,left,width,height] motion-safe:duration-300"
              style={{
                top: `${hole().top}px`,
                left: `${hole().left}px`,
                width: `${hole().width}px`,
                height: `${hole().height}px`,
              }}
            />
            <div
              ref={card}
              role="dialog"
              aria-modal="true"
              aria-labelledby="tour-title"
              class="card card-border fixed bg-base-100 shadow-xl overflow-y-auto max-w-[calc(100vw-2rem)] max-h-[calc(100vh-2rem)]"
              classList={{ "w-80": !current().table, "w-[36rem]": Boolean(current().table), invisible: !cardPos() }}
              style={{
                top: `${cardPos()?.top ?? 0}px`,
                left: `${cardPos()?.left ?? 0}px`,
              }}
              onPointerDown={(e) => e.stopPropagation()}
            >
              <div class="card-body gap-3 p-5">
                <h2 id="tour-title" class="card-title text-base">
                  {t(current().title)}
                </h2>
                <p class="text-sm leading-relaxed">{rich(current().body, undefined, { b: (c) => <b>{c}</b> })}</p>
                <Show when={current().table}>
                  {(table) => (
                    <div class="overflow-x-auto">
                      <table class="table table-sm">
                        <thead>
                          <tr>
                            <th />
                            <For each={table().columns}>{(col) => <th>{t(col)}</th>}</For>
                          </tr>
                        </thead>
                        <tbody>
                          <For each={table().rows}>
                            {(row) => (
                              <tr>
                                <th>{t(row[0] ?? "")}</th>
                                <For each={row.slice(1)}>{(cell) => <td>{t(cell)}</td>}</For>
                              </tr>
                            )}
                          </For>
                        </tbody>
                      </table>
                    </div>
                  )}
                </Show>
                <div class="card-actions items-center justify-between pt-1">
                  <button ref={skip} type="button" class="btn btn-ghost btn-sm" onClick={() => end("skipped")}>
                    {t("ui.tour.skip")}
                  </button>
                  <button
                    ref={primary}
                    type="button"
                    class="btn btn-primary btn-sm"
                    onClick={() => (isLast() ? end("completed") : setIndex((i) => i + 1))}
                  >
                    {isLast() ? t("ui.tour.finish") : t("common.continue")}
                  </button>
                </div>
              </div>
            </div>
          </div>
        </Portal>
      )}
    </Show>
  );
}

/** The pages' pattern: open while not seen; ending the tour marks it seen. */
export function createTourSeen(tourId: string) {
  const [seen, setSeen] = createSignal(isTourSeen(tourId));
  const finish = () => {
    markTourSeen(tourId);
    setSeen(true);
  };
  return { seen, finish };
}
