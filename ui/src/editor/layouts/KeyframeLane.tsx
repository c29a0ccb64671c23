// The window content editor's keyframe lane: the segment's ruler (pressed to
// scrub), its key groups as markers (selected, banded, dragged in time), the
// ease between two selected groups, and the B-roll bar, moved and trimmed like
// a timeline item. Below it the buttons that delete keys, mute the B-roll's
// sound and remove it.
import { createSignal, For, Index, Show, type JSX } from "solid-js";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { EASES, type Ease } from "../document";
import { positionText } from "../model";
import { BUTTON_ZOOM, SNAP_PX } from "../timeline";
import { BAND_START_PX, commonEase, dragFill, groupsInBand, LANE_MAX_ZOOM, laneTickLabel, moveGroups, setEase } from "./content";
import type { ContentModel } from "./contentModel";
import type { LaneView } from "./laneView";

const EASE_KEYS: Record<Ease, string> = {
  none: "editor.windowContent.ease.none",
  linear: "editor.windowContent.ease.linear",
  "ease-in": "editor.windowContent.ease.easeIn",
  "ease-out": "editor.windowContent.ease.easeOut",
  "ease-in-out": "editor.windowContent.ease.easeInOut",
};
/** The lane's ruler and track heights, and how far the ease bar keeps from its ends. */
const LANE = { ruler: 20, track: 48 } as const;
const EASE_BAR_INSET_PX = 72;
/** A press moved less than this is no drag. */
const DRAG_PX = 3;

export function KeyframeLane(props: { model: ContentModel; lane: LaneView }): JSX.Element {
  const m = props.model;
  const lane = props.lane;
  const [band, setBand] = createSignal<{ a: number; b: number } | null>(null);
  const [easeMenu, setEaseMenu] = createSignal(false);

  /** Pressing the ruler scrubs within the segment. */
  const onRulerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    m.setSelected(new Set<number>());
    m.setBarSelected(false);
    m.editor.setScrubbing(true);
    m.seekSource(lane.srcAt(e.clientX));
    lane.drag(e, (x) => m.seekSource(lane.srcAt(x)), () => true, () => m.editor.setScrubbing(false));
  };

  /** Pressing the empty track seeks there; dragging on it draws a band that selects the groups it meets. */
  const onTrackDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    setEaseMenu(false);
    const adding = e.ctrlKey || e.metaKey || e.shiftKey;
    const kept = adding ? new Set(m.selected()) : new Set<number>();
    m.setSelected(kept);
    m.setBarSelected(false);
    m.seekSource(lane.srcAt(e.clientX));
    const a = lane.contentX(e.clientX);
    let banding = false;
    lane.drag(
      e,
      (x) => {
        const b = lane.contentX(x);
        if (!banding && Math.abs(b - a) < BAND_START_PX) return;
        banding = true;
        setBand({ a, b });
        const hit = groupsInBand(m.groups().map((g) => lane.xOf(g.t)), a, b);
        m.setSelected(new Set([...kept, ...hit]));
      },
      () => banding,
      () => setBand(null),
    );
  };

  const onMarkerDown = (e: PointerEvent, gi: number) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    setEaseMenu(false);
    m.setBarSelected(false);
    const toggle = e.ctrlKey || e.metaKey || e.shiftKey;
    const next = new Set(m.selected());
    if (toggle) {
      if (next.has(gi)) next.delete(gi);
      else next.add(gi);
    } else if (!next.has(gi)) {
      next.clear();
      next.add(gi);
    }
    m.setSelected(next);
    const startKeys = m.target().keys ?? [];
    const x0 = lane.contentX(e.clientX);
    let dragging = false;
    lane.drag(
      e,
      (x) => {
        const d = lane.contentX(x) - x0;
        if (!dragging && Math.abs(d) <= DRAG_PX) return;
        dragging = true;
        m.setTarget({ ...m.target(), keys: moveGroups(startKeys, next, d * lane.msPerPx(), m.targetRange()) });
      },
      () => dragging,
      () => {
        if (!dragging) m.seekSource(m.groups()[gi]?.t ?? m.range.start);
      },
    );
  };

  /** The B-roll bar moves and trims like a timeline item, snapping to the segment's ends. */
  const onBarDown = (e: PointerEvent, part: "move" | "start" | "end") => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    setEaseMenu(false);
    m.setBarSelected(true);
    m.setSelected(new Set<number>());
    const b0 = m.content().broll!;
    if (!m.onFill()) m.seekSource(b0.start);
    const x0 = lane.contentX(e.clientX);
    let dragging = false;
    lane.drag(
      e,
      (x) => {
        const d = lane.contentX(x) - x0;
        if (!dragging && Math.abs(d) < DRAG_PX) return;
        dragging = true;
        m.setContent((c) => ({ ...c, broll: dragFill(b0, part, d * lane.msPerPx(), m.range, SNAP_PX * lane.msPerPx()) }));
      },
      () => dragging,
    );
  };

  const laneButton = (key: string, icon: "minus" | "plus" | "expand", onClick: () => void, disabled: () => boolean) => (
    <button type="button" class="btn btn-ghost btn-xs btn-square" title={t(key)} aria-label={t(key)} disabled={disabled()} onClick={onClick}>
      <Icon name={icon} class="size-4" />
    </button>
  );

  return (
    <div class="flex flex-col gap-1" data-testid="window-content-keyframes">
      <div class="flex items-center gap-1 text-xs">
        <span class="font-mono tabular-nums" data-testid="window-content-position">
          {positionText(m.now() - m.range.start)} / {positionText(lane.lengthMs)}
        </span>
        <div class="flex-1" />
        {laneButton("editor.windowContent.zoomOut", "minus", () => lane.zoomBy(1 / BUTTON_ZOOM, lane.width() / 2), () => lane.zoom() <= lane.fit() + 1e-9)}
        {laneButton("editor.windowContent.zoomIn", "plus", () => lane.zoomBy(BUTTON_ZOOM, lane.width() / 2), () => lane.zoom() >= Math.max(LANE_MAX_ZOOM, lane.fit()) - 1e-9)}
        {laneButton("editor.windowContent.fitSegment", "expand", lane.fitAll, () => lane.stored() === 0)}
      </div>
      {/* The ease bar sits above the lane, over the middle between the two selected groups. */}
      <div class="relative h-6">
        <Show when={m.pair()}>
          {(p) => <EaseBar model={m} lane={lane} from={p().from} to={p().to} menu={easeMenu()} onMenu={setEaseMenu} />}
        </Show>
      </div>
      <div
        ref={lane.ref}
        class="relative select-none overflow-x-auto overflow-y-hidden rounded bg-base-200"
        onScroll={lane.onScroll}
        onWheel={lane.onWheel}
        data-testid="window-content-lane"
      >
        <div class="relative overflow-hidden" style={{ width: `${lane.contentPx()}px`, height: `${LANE.ruler + LANE.track}px` }}>
          <div class="absolute inset-x-0 top-0 cursor-col-resize border-b border-base-300" style={{ height: `${LANE.ruler}px` }} onPointerDown={onRulerDown} data-testid="window-content-ruler">
            <Index each={lane.ticks()}>
              {(tick) => (
                <div class="pointer-events-none absolute inset-y-0" style={{ left: `${(tick().ms / 1000) * lane.zoom()}px` }}>
                  <span class="absolute bottom-0 left-0 border-l border-base-content/40" style={{ height: tick().major ? "8px" : "4px" }} />
                  <Show when={tick().major}>
                    <span class="absolute left-1 top-0.5 whitespace-nowrap font-mono text-[9px] leading-none opacity-70">{laneTickLabel(tick().ms, lane.step())}</span>
                  </Show>
                </div>
              )}
            </Index>
          </div>
          <div class="absolute inset-x-0 bottom-0" style={{ top: `${LANE.ruler}px` }} onPointerDown={onTrackDown} data-testid="window-content-track">
            <For each={m.groups()}>
              {(g, i) => {
                const k = () => m.target().keys?.[g.to];
                return (
                  <Show when={i() > 0 && k() && k()!.ease !== "none"}>
                    <span class="pointer-events-none absolute top-1 h-4 bg-primary/20" style={{ left: `${lane.xOf(m.groups()[i() - 1]!.t)}px`, width: `${lane.xOf(g.t) - lane.xOf(m.groups()[i() - 1]!.t)}px` }} />
                  </Show>
                );
              }}
            </For>
            <Show when={m.content().broll}>
              {(b) => (
                <div
                  class="absolute bottom-1 flex h-5 items-center overflow-hidden rounded bg-secondary/70 text-[10px] text-secondary-content"
                  classList={{ "ring-2 ring-primary": m.barSelected() }}
                  style={{ left: `${lane.xOf(b().start)}px`, width: `${lane.xOf(b().end) - lane.xOf(b().start)}px` }}
                  onPointerDown={(e) => onBarDown(e, "move")}
                  data-testid="window-content-broll-bar"
                  data-selected={m.barSelected() ? "true" : undefined}
                >
                  <span class="h-full w-1.5 shrink-0 cursor-ew-resize bg-secondary" onPointerDown={(e) => onBarDown(e, "start")} data-testid="window-content-broll-start" />
                  <span class="flex-1 truncate px-1">{t("editor.windowContent.brollLane")}</span>
                  <span class="h-full w-1.5 shrink-0 cursor-ew-resize bg-secondary" onPointerDown={(e) => onBarDown(e, "end")} data-testid="window-content-broll-end" />
                </div>
              )}
            </Show>
            <For each={m.groups()}>
              {(g, i) => (
                <span
                  class="absolute top-1 size-4 -translate-x-1/2 rotate-45 cursor-pointer border-2 border-base-100"
                  classList={{ "bg-primary": m.selected().has(i()), "bg-base-content/60": !m.selected().has(i()) }}
                  style={{ left: `${lane.xOf(g.t)}px` }}
                  onPointerDown={(e) => onMarkerDown(e, i())}
                  data-testid="window-content-key"
                  data-selected={m.selected().has(i()) ? "true" : undefined}
                />
              )}
            </For>
            <Show when={band()}>
              {(bd) => (
                <span
                  class="pointer-events-none absolute inset-y-0 border border-primary bg-primary/15"
                  style={{ left: `${Math.min(bd().a, bd().b)}px`, width: `${Math.abs(bd().b - bd().a)}px` }}
                  data-testid="window-content-band"
                />
              )}
            </Show>
          </div>
          <span class="pointer-events-none absolute inset-y-0 left-0 w-px bg-error" style={{ transform: `translateX(${lane.xOf(m.now())}px)` }} />
        </div>
      </div>
      <div class="flex flex-wrap items-center gap-2 text-xs">
        <button type="button" class="btn btn-ghost btn-xs" disabled={m.selected().size === 0} onClick={m.deleteSelected} data-testid="window-content-delete-keys">
          {t("editor.windowContent.deleteKeyframes")}
        </button>
        <Show when={m.content().broll}>
          {(b) => (
            <>
              <Show when={b().media === "footage"}>
                <label class="flex items-center gap-1">
                  <input type="checkbox" class="checkbox checkbox-xs" checked={b().muted} onChange={(e) => m.setContent((c) => ({ ...c, broll: { ...c.broll!, muted: e.currentTarget.checked } }))} />
                  {t("editor.windowContent.brollMute")}
                </label>
              </Show>
              <button type="button" class="btn btn-ghost btn-xs" onClick={m.removeBroll} data-testid="window-content-remove-broll">
                {t("editor.windowContent.removeBroll")}
              </button>
            </>
          )}
        </Show>
      </div>
    </div>
  );
}

/** None or smooth between two selected groups, and the kinds of smooth in a menu. */
function EaseBar(props: { model: ContentModel; lane: LaneView; from: number; to: number; menu: boolean; onMenu: (open: boolean) => void }): JSX.Element {
  const m = props.model;
  const left = () => {
    const mid = (props.lane.xOf(props.from) + props.lane.xOf(props.to)) / 2 - props.lane.scroll();
    return Math.min(Math.max(mid, EASE_BAR_INSET_PX), Math.max(EASE_BAR_INSET_PX, props.lane.width() - EASE_BAR_INSET_PX));
  };
  const ease = () => commonEase(m.target().keys ?? [], props.from, props.to);
  const choose = (x: Ease) => {
    m.setTarget({ ...m.target(), keys: setEase(m.target().keys ?? [], props.from, props.to, x) });
    props.onMenu(false);
  };
  return (
    <div class="join absolute top-0 -translate-x-1/2 shadow-sm" style={{ left: `${left()}px` }} data-testid="window-content-ease">
      <button
        type="button"
        class="btn join-item btn-xs"
        classList={{ "btn-primary": ease() === "none" }}
        aria-pressed={ease() === "none"}
        onClick={() => choose("none")}
        data-testid="window-content-ease-none"
      >
        {t("editor.windowContent.ease.none")}
      </button>
      <button
        type="button"
        class="btn join-item btn-xs"
        classList={{ "btn-primary": ease() !== null && ease() !== "none" }}
        aria-pressed={ease() !== null && ease() !== "none"}
        onClick={() => choose("linear")}
        data-testid="window-content-ease-smooth"
      >
        {t("editor.windowContent.ease.smooth")}
      </button>
      <button
        type="button"
        class="btn join-item btn-xs btn-square"
        aria-haspopup="menu"
        aria-expanded={props.menu}
        aria-label={t("editor.windowContent.ease.smooth")}
        onClick={() => props.onMenu(!props.menu)}
        data-testid="window-content-ease-more"
      >
        <Icon name="chevronDown" class="size-3" />
      </button>
      <Show when={props.menu}>
        <ul class="menu absolute bottom-full left-1/2 z-10 mb-1 w-40 -translate-x-1/2 rounded-box border border-base-300 bg-base-100 p-1 text-xs shadow-lg" role="menu">
          <For each={EASES.filter((x) => x !== "none")}>
            {(x) => (
              <li>
                <button type="button" role="menuitemradio" aria-checked={ease() === x} onClick={() => choose(x)} data-ease={x}>
                  <span class="w-3">{ease() === x ? "✓" : ""}</span>
                  {t(EASE_KEYS[x])}
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}
