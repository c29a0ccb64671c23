// The timeline's segments as elements and their layout menu. The painted
// lanes draw the segments; these elements paint nothing but give each
// segment its place for the drop resolver, tests and assistive tools, and the
// keyboard: one tab stop for the row (the selected segment, else the one under
// the playhead), arrows along it, selecting as a press would, and Enter opens
// the layout menu of the focused one. A right click opens the same menu.
import { createEffect, createSignal, For, Index, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { t } from "../i18n";
import { LAYOUTS, type Layout } from "./document";
import type { Editor } from "./state";

export const layoutKey = (layout: Layout) => `presets.layout.${layout === "ScreenShare" ? "screenShare" : layout.toLowerCase()}`;

const MENU_WIDTH_PX = 176;

/** Which segment's layout menu is open and where; the segments' elements, for focus and placement. */
export function createSegmentMenu(ed: Editor) {
  const [menu, setMenu] = createSignal<{ x: number; y: number; index: number } | null>(null);
  const segmentEls: HTMLElement[] = [];
  let fromKeyboard = false;

  const openAt = (clientX: number, clientY: number, index: number) =>
    setMenu({ x: Math.min(clientX, window.innerWidth - MENU_WIDTH_PX - 8), y: Math.max(8, clientY - 8), index });
  /** Opens the menu under segment i, from the keyboard: its checked item takes the focus. */
  const openFor = (i: number, visibleLeft: number) => {
    const box = segmentEls[i]?.getBoundingClientRect();
    if (!box) return;
    fromKeyboard = true;
    const left = Math.max(box.left, visibleLeft);
    setMenu({ x: Math.min(left, window.innerWidth - MENU_WIDTH_PX - 8), y: Math.max(8, box.bottom + 4), index: i });
    queueMicrotask(() => (document.querySelector<HTMLElement>("[data-layout-menu] [aria-checked=true]") ?? document.querySelector<HTMLElement>("[data-layout-menu] button"))?.focus());
  };
  /** Closes the menu; opened from the keyboard, the focus goes back to its segment. */
  const close = () => {
    const m = menu();
    setMenu(null);
    if (m && fromKeyboard) segmentEls[m.index]?.focus();
    fromKeyboard = false;
  };
  const dismiss = () => setMenu(null);

  createEffect(on(() => ed.spans(), dismiss, { defer: true }));
  onMount(() => {
    const onOutside = (e: Event) => {
      if (e instanceof KeyboardEvent && e.key !== "Escape") return;
      if (e instanceof PointerEvent && (e.target as HTMLElement | null)?.closest("[data-layout-menu]")) return;
      if (e instanceof PointerEvent) fromKeyboard = false;
      if (menu()) close();
    };
    window.addEventListener("keydown", onOutside);
    window.addEventListener("pointerdown", onOutside);
    onCleanup(() => {
      window.removeEventListener("keydown", onOutside);
      window.removeEventListener("pointerdown", onOutside);
    });
  });

  const setLayout = (spanIndex: number, layout: Layout) => {
    const span = ed.spans()[spanIndex];
    close();
    if (!span) return;
    const d = ed.doc();
    ed.change({ ...d, segments: d.segments.map((s) => (s.start_ms === span.rawStart ? { ...s, layout, windows: null } : s)) });
  };

  return { menu, segmentEls, openAt, openFor, close, dismiss, setLayout };
}

export type SegmentMenu = ReturnType<typeof createSegmentMenu>;

export interface SegmentRowProps {
  editor: Editor;
  menu: SegmentMenu;
  /** Pixels per second, and a timeline time's place on the content. */
  zoom: () => number;
  x: (ms: number) => number;
  top: () => number;
  height: number;
  selectedSpan: () => number | null;
  spanAt: (tl: number) => number;
  /** The left edge of the scroller, where a menu opened from the keyboard starts at the latest. */
  visibleLeft: () => number;
}

export function SegmentRow(props: SegmentRowProps): JSX.Element {
  const ed = props.editor;
  const [focusedSpan, setFocusedSpan] = createSignal<number | null>(null);
  const tabStopSpan = () => props.selectedSpan() ?? Math.max(0, props.spanAt(ed.playhead()));
  const selectSpan = (i: number) => {
    const span = ed.spans()[i];
    if (!span) return;
    ed.select({ kind: "segment", index: i });
    if (ed.playhead() < span.tlStart || ed.playhead() >= span.tlEnd) ed.seek(span.tlStart);
  };
  const onSegmentKey = (e: KeyboardEvent, i: number) => {
    const last = ed.spans().length - 1;
    const to = e.key === "ArrowLeft" ? i - 1 : e.key === "ArrowRight" ? i + 1 : e.key === "Home" ? 0 : e.key === "End" ? last : null;
    if (to !== null) {
      e.preventDefault();
      e.stopPropagation();
      const next = Math.min(Math.max(to, 0), last);
      selectSpan(next);
      props.menu.segmentEls[next]?.focus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      e.stopPropagation();
      selectSpan(i);
      props.menu.openFor(i, props.visibleLeft());
    }
  };

  return (
    <>
      {/*
        Laid out in milliseconds ÷ 1000 and the whole row is scaled by the
        zoom, so a zoom step changes one transform instead of every block.
      */}
      <div
        class="pointer-events-none absolute left-0 origin-left"
        style={{ top: `${props.top()}px`, height: `${props.height}px`, width: `${ed.duration() / 1000}px`, transform: `scaleX(${props.zoom()})` }}
        role="list"
      >
        <Index each={ed.spans()}>
          {(span, index) => (
            <div
              ref={(el) => (props.menu.segmentEls[index] = el)}
              class="absolute inset-y-0 outline-none"
              style={{ left: `${span().tlStart / 1000}px`, width: `${(span().tlEnd - span().tlStart) / 1000}px` }}
              role="listitem"
              tabindex={tabStopSpan() === index ? 0 : -1}
              aria-current={props.selectedSpan() === index ? "true" : undefined}
              onFocus={() => {
                setFocusedSpan(index);
                if (props.selectedSpan() !== index) selectSpan(index);
              }}
              onBlur={() => setFocusedSpan(null)}
              onKeyDown={(e) => onSegmentKey(e, index)}
              data-testid="timeline-segment"
              data-span={index}
              data-selected={props.selectedSpan() === index ? "true" : undefined}
            >
              <span class="sr-only">{t(layoutKey(span().layout))}</span>
            </div>
          )}
        </Index>
      </div>
      {/* The keyboard's place in the row (the row itself is scaled, so no outline of its own). */}
      <Show when={focusedSpan() !== null && ed.spans()[focusedSpan()!]}>
        {(span) => (
          <div
            class="pointer-events-none absolute rounded-sm ring-2 ring-primary ring-offset-1 ring-offset-base-100"
            style={{ left: `${props.x(span().tlStart)}px`, width: `${props.x(span().tlEnd) - props.x(span().tlStart)}px`, top: `${props.top()}px`, height: `${props.height}px` }}
            data-testid="timeline-segment-focus"
          />
        )}
      </Show>
    </>
  );
}

/** Up and Down walk the layout menu; leaving it by Tab closes it. */
function onMenuKey(e: KeyboardEvent) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  e.preventDefault();
  const items = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("button")];
  const at = items.indexOf(document.activeElement as HTMLElement);
  items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
}

export function LayoutMenu(props: { editor: Editor; menu: SegmentMenu }): JSX.Element {
  const ed = props.editor;
  return (
    <Show when={props.menu.menu()}>
      {(m) => (
        <ul
          class="menu fixed z-50 w-44 rounded-box border border-base-300 bg-base-100 p-1 shadow-lg"
          style={{ left: `${m().x}px`, top: `${m().y}px` }}
          data-layout-menu
          role="menu"
          onKeyDown={onMenuKey}
          onFocusOut={(e) => {
            if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null) && e.relatedTarget) props.menu.dismiss();
          }}
          data-testid="timeline-layout-menu"
        >
          <li class="menu-title">{t("editorWorkspace.timeline.layoutMenu.heading")}</li>
          <For each={LAYOUTS}>
            {(layout) => (
              <li>
                <button type="button" role="menuitemradio" aria-checked={ed.spans()[m().index]?.layout === layout} onClick={() => props.menu.setLayout(m().index, layout)}>
                  <span class="w-4">{ed.spans()[m().index]?.layout === layout ? "✓" : ""}</span>
                  {t(layoutKey(layout))}
                </button>
              </li>
            )}
          </For>
        </ul>
      )}
    </Show>
  );
}
