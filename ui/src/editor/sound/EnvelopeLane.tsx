// One sound's lane in the volume dialog: its envelope drawn over the part of
// the timeline where it is heard, with handles to add, drag, nudge and remove
// points. The lane shows the envelope through a view window (envelope times
// viewStart..viewEnd); points outside it still shape the line.
import { createMemo, createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { t } from "../../i18n";
import type { VolumePoint } from "../document";
import {
  addPoint,
  gridLabel,
  gridLevels,
  LANE_PX,
  levelFromY,
  levelY,
  movePoint,
  MUTE_BAND_PX,
  nudgePoint,
  removePoint,
  signedLevel,
  type NudgeKey,
} from "./envelope";

export interface EnvelopeLaneProps {
  label: string;
  points: readonly VolumePoint[];
  maxDb: number;
  /** The envelope's own length: points stay within 0..length. */
  length: number;
  viewStart: number;
  viewEnd: number;
  /** A change of the points: "merge" joins the lane's running step (drags, nudges), "own" is a step of its own. */
  onChange: (points: VolumePoint[], step: "merge" | "own") => void;
  /** The end of a drag. */
  onSeal: () => void;
  testid?: string;
}

const NUDGE_KEYS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]);

export function EnvelopeLane(props: EnvelopeLaneProps): JSX.Element {
  let box!: HTMLDivElement;
  const [width, setWidth] = createSignal(0);
  const [selected, setSelected] = createSignal<number | null>(null);
  onMount(() => {
    const ro = new ResizeObserver(() => setWidth(box.clientWidth));
    ro.observe(box);
    setWidth(box.clientWidth);
    onCleanup(() => ro.disconnect());
  });

  const span = () => Math.max(1e-9, props.viewEnd - props.viewStart);
  const x = (tMs: number) => ((tMs - props.viewStart) / span()) * width();
  const timeAt = (px: number) => props.viewStart + (px / Math.max(1, width())) * span();
  const y = (db: number) => levelY(db, props.maxDb);
  // A point removed by undo or by the document may leave a stale selection.
  const current = () => {
    const i = selected();
    return i !== null && i < props.points.length ? i : null;
  };

  const line = createMemo(() => {
    const pts = props.points;
    const w = width();
    if (pts.length === 0) return `0,${y(0)} ${w},${y(0)}`;
    const coords = [`0,${y(pts[0]!.db)}`, ...pts.map((p) => `${x(p.t)},${y(p.db)}`), `${w},${y(pts[pts.length - 1]!.db)}`];
    return coords.join(" ");
  });
  const area = () => `0,${LANE_PX} ${line()} ${width()},${LANE_PX}`;
  const shown = createMemo(() =>
    props.points.flatMap((p, index) => (p.t >= props.viewStart - 1 && p.t <= props.viewEnd + 1 ? [{ p, index }] : [])),
  );

  const local = (e: MouseEvent) => {
    const r = box.getBoundingClientRect();
    return { px: e.clientX - r.left, py: e.clientY - r.top };
  };

  const onDoubleClick = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest("[data-point]")) return;
    const { px, py } = local(e);
    const placed = addPoint(props.points, timeAt(px), levelFromY(py, props.maxDb), props.length);
    props.onChange(placed.points, "own");
    setSelected(placed.index);
    box.focus();
  };

  const startDrag = (e: PointerEvent, index: number) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    setSelected(index);
    box.focus();
    let moved = false;
    const move = (ev: PointerEvent) => {
      const { px, py } = local(ev);
      moved = true;
      props.onChange(movePoint(props.points, index, Math.round(timeAt(px)), levelFromY(py, props.maxDb), props.length, props.maxDb), "merge");
    };
    followPointer({
      move,
      end: () => {
        if (moved) props.onSeal();
      },
    });
  };

  const remove = (index: number) => {
    props.onChange(removePoint(props.points, index), "own");
    setSelected(null);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const i = current();
    if (i === null) return;
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      e.stopPropagation();
      remove(i);
    } else if (NUDGE_KEYS.has(e.key)) {
      e.preventDefault();
      e.stopPropagation();
      props.onChange(nudgePoint(props.points, i, e.key as NudgeKey, e.shiftKey, props.length, props.maxDb), "merge");
    }
  };

  const pointLabel = (p: VolumePoint, index: number) =>
    t("editor.volume.lane.point", { number: index + 1, level: signedLevel(p.db), seconds: (p.t / 1000).toFixed(2) });

  return (
    <div
      ref={box}
      class="relative h-20 select-none overflow-hidden rounded-sm bg-base-200 outline-none focus-visible:ring-2 focus-visible:ring-primary"
      tabIndex={0}
      role="group"
      aria-label={props.label}
      onDblClick={onDoubleClick}
      onPointerDown={(e) => {
        if (e.button === 0 && !(e.target as HTMLElement).closest("[data-point]")) setSelected(null);
      }}
      onKeyDown={onKeyDown}
      data-testid={props.testid}
    >
      <svg class="pointer-events-none absolute inset-0 h-full w-full" width={width()} height={LANE_PX} aria-hidden="true">
        <rect x="0" y={LANE_PX - MUTE_BAND_PX} width={width()} height={MUTE_BAND_PX} class="fill-base-content/10" />
        <For each={gridLevels(props.maxDb)}>
          {(db) => (
            <line
              x1="0"
              x2={width()}
              y1={y(db)}
              y2={y(db)}
              class="stroke-base-content/30"
              stroke-width="1"
              stroke-dasharray={db === 0 ? undefined : "3 3"}
            />
          )}
        </For>
        <polygon points={area()} class="fill-primary/20" />
        <polyline points={line()} class="fill-none stroke-primary" stroke-width="1.5" />
      </svg>
      <For each={gridLevels(props.maxDb)}>
        {(db) => (
          <span class="pointer-events-none absolute left-1 -translate-y-1/2 font-mono text-[9px] opacity-60" style={{ top: `${y(db)}px` }}>
            {gridLabel(db)}
          </span>
        )}
      </For>
      <span class="pointer-events-none absolute bottom-0 right-1 text-[9px] leading-[10px] opacity-60">{t("editor.volume.lane.muteBand")}</span>
      <For each={shown()}>
        {(s) => {
          const isSelected = () => current() === s.index;
          return (
            <button
              type="button"
              tabIndex={-1}
              data-point={s.index}
              class={`absolute -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-base-100 bg-primary ${isSelected() ? "size-3.5 ring-2 ring-primary/50" : "size-2.5"}`}
              style={{ left: `${x(s.p.t)}px`, top: `${y(s.p.db)}px` }}
              aria-label={pointLabel(s.p, s.index)}
              aria-pressed={isSelected()}
              onPointerDown={(e) => startDrag(e, s.index)}
              onContextMenu={(e) => {
                e.preventDefault();
                remove(s.index);
              }}
              data-testid="volume-point"
            />
          );
        }}
      </For>
      <Show when={current() !== null && props.points[current()!]}>
        {(p) => (
          <span
            class="pointer-events-none absolute rounded bg-base-100/90 px-1 font-mono text-[10px] shadow"
            style={{ left: `${Math.min(Math.max(0, x(p().t) + 8), Math.max(0, width() - 48))}px`, top: `${Math.max(0, y(p().db) - 18)}px` }}
            data-testid="volume-point-level"
          >
            {p().db <= -60 ? t("editor.volume.muted") : t("editor.volume.level", { level: signedLevel(p().db) })}
          </span>
        )}
      </Show>
    </div>
  );
}
