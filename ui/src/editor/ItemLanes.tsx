// The timeline's lanes of timed items above the segments (logos, music, the
// captions, texts on three tracks, colour effects): which lanes show and
// where, and an item dragged along its lane or trimmed at either end.
import { For, Show, type Accessor, type JSX } from "solid-js";
import { t } from "../i18n";
import { followPointer } from "../lib/pointer";
import { COLOR_EFFECTS } from "../getclips/config";
import { colourEffectLabel } from "../videos/records";
import type { EditorDoc } from "./document";
import type { Editor, Selection } from "./state";
import { DRAG_START_PX, MIN_ITEM_MS, snapCandidates, snapMove, snapTrimEnd, snapTrimStart, SNAP_PX } from "./timeline";

export const LANE = { ruler: 24, segments: 20, filmstrip: 56, waveform: 40, colorFx: 16, text: 18, captions: 18, music: 18, watermarks: 18 } as const;

type LaneKind = "colorFx" | "text" | "caption" | "music" | "watermark";
interface LaneItem {
  kind: LaneKind;
  index: number;
  start: number;
  end: number;
  label: string;
  track?: number;
  /** A colour effect's look, for its small sample picture. */
  filter?: string;
}

export interface LaneLayout {
  tops: Partial<Record<LaneKind | "segments" | "filmstrip" | "waveform", number>>;
  height: number;
}

/** Every timed item of the document, as its lane shows it. */
export function laneItems(ed: Editor): LaneItem[] {
  const d = ed.doc();
  return [
    ...d.colorFx.map((f, index) => ({ kind: "colorFx" as const, index, start: f.start, end: f.end, label: colourEffectLabel(f.effect), filter: COLOR_EFFECTS[f.effect] })),
    ...d.texts.map((x, index) => ({ kind: "text" as const, index, start: x.start, end: x.end, label: x.content, track: x.track })),
    ...(d.caption ? [{ kind: "caption" as const, index: 0, start: d.caption.start, end: d.caption.full ? ed.duration() : d.caption.end, label: t("editorWorkspace.timeline.lane.captions") }] : []),
    ...d.musics.map((m, index) => ({ kind: "music" as const, index, start: m.start, end: m.end, label: m.name })),
    ...d.watermarks.map((w, index) => ({ kind: "watermark" as const, index, start: w.start, end: w.end, label: t("editorWorkspace.timeline.lane.watermark") })),
  ];
}

/** From the top: the ruler, then the item lanes present, then segments, filmstrip, waveform. */
export function laneLayout(items: readonly LaneItem[]): LaneLayout {
  const has = (kind: LaneKind) => items.some((i) => i.kind === kind);
  let y: number = LANE.ruler;
  const tops: LaneLayout["tops"] = {};
  const lanes: [LaneKind, number][] = [
    ["watermark", LANE.watermarks],
    ["music", LANE.music],
    ["caption", LANE.captions],
    ["text", LANE.text * 3],
    ["colorFx", LANE.colorFx],
  ];
  for (const [kind, h] of lanes) {
    if (!has(kind)) continue;
    tops[kind] = y;
    y += h;
  }
  tops.segments = y;
  tops.filmstrip = y + LANE.segments;
  tops.waveform = y + LANE.segments + LANE.filmstrip;
  return { tops, height: y + LANE.segments + LANE.filmstrip + LANE.waveform };
}

const selectionOf = (item: LaneItem): Selection => (item.kind === "caption" ? { kind: "caption" } : { kind: item.kind, index: item.index });

function moveItem(doc: EditorDoc, item: LaneItem, start: number, end: number, track?: number): EditorDoc {
  const put = <T extends { start: number; end: number }>(list: readonly T[], extra: Partial<T> = {}) =>
    list.map((x, i) => (i === item.index ? { ...x, start, end, ...extra } : x));
  switch (item.kind) {
    case "colorFx":
      return { ...doc, colorFx: put(doc.colorFx) };
    case "text":
      return { ...doc, texts: put(doc.texts, track === undefined ? {} : { track: track as 0 | 1 | 2 }) };
    case "caption":
      return doc.caption ? { ...doc, caption: { ...doc.caption, start, end, full: false } } : doc;
    case "music":
      return { ...doc, musics: put(doc.musics) };
    case "watermark":
      return { ...doc, watermarks: put(doc.watermarks) };
  }
}

function historyKey(item: LaneItem, fields: string): string {
  if (item.kind === "colorFx") return `fx:${item.index}:${fields}`;
  if (item.kind === "caption") return `caption:${fields}`;
  return `${item.kind}:${item.index}:${fields}`;
}

export interface ItemLanesProps {
  editor: Editor;
  items: Accessor<LaneItem[]>;
  layout: Accessor<LaneLayout>;
  /** Pixels per second. */
  zoom: Accessor<number>;
  /** The scrolling element the lanes are laid out in. */
  scroller: () => HTMLElement;
}

export function ItemLanes(props: ItemLanesProps): JSX.Element {
  const ed = props.editor;
  const x = (ms: number) => (ms / 1000) * props.zoom();
  const isSelected = (item: LaneItem) => {
    const sel = ed.selection();
    return !!sel && sel.kind === item.kind && (sel.kind === "caption" || ("index" in sel && sel.index === item.index));
  };

  const startItemDrag = (e: PointerEvent, item: LaneItem, mode: "move" | "start" | "end") => {
    if (e.button !== 0) return;
    e.stopPropagation();
    ed.select(selectionOf(item));
    if (ed.playhead() < item.start || ed.playhead() > item.end) ed.seek(item.start);
    const x0 = e.clientX;
    let started = false;
    const others = props.items().filter((o) => (item.kind === "text" ? o.kind === "text" : o.kind === item.kind) && !(o.kind === item.kind && o.index === item.index));
    const candidates = snapCandidates(ed.spans(), ed.duration(), others);
    const snapMs = (SNAP_PX / props.zoom()) * 1000;
    const min = MIN_ITEM_MS[item.kind];
    const trackTop = props.layout().tops.text ?? 0;
    const rect = props.scroller().getBoundingClientRect();
    const onMove = (ev: PointerEvent) => {
      if (!started && Math.abs(ev.clientX - x0) < DRAG_START_PX) return;
      started = true;
      const delta = ((ev.clientX - x0) / props.zoom()) * 1000;
      let start = item.start;
      let end = item.end;
      if (mode === "move") {
        start = snapMove(item.start + delta, item.end - item.start, candidates, snapMs, ed.duration());
        end = start + (item.end - item.start);
      } else if (mode === "start") start = snapTrimStart(item.start + delta, item.end, candidates, snapMs, min);
      else end = snapTrimEnd(item.start, item.end + delta, candidates, snapMs, min, ed.duration());
      const track = item.kind === "text" && mode === "move" ? Math.min(2, Math.max(0, Math.floor((ev.clientY - rect.top - trackTop) / LANE.text))) : undefined;
      ed.change(moveItem(ed.doc(), item, start, end, track), historyKey(item, mode === "move" ? "end,start" + (track === undefined ? "" : ",track") : mode));
    };
    followPointer({
      move: onMove,
      end: () => {
        if (started) ed.sealHistory();
      },
    });
  };

  return (
    <For each={props.items()}>
      {(item) => {
        const top = () => (props.layout().tops[item.kind] ?? 0) + (item.kind === "text" ? (item.track ?? 0) * LANE.text : 0);
        const height = () => (item.kind === "colorFx" ? LANE.colorFx : LANE.text) - 2;
        const width = () => Math.max(4, x(item.end) - x(item.start));
        return (
          <div
            class={`absolute flex items-center overflow-hidden rounded-sm px-1 text-[10px] cursor-grab ${LANE_CLASS[item.kind]} ${isSelected(item) ? "ring-2 ring-primary" : ""}`}
            style={{ left: `${x(item.start)}px`, width: `${width()}px`, top: `${top() + 1}px`, height: `${height()}px` }}
            onPointerDown={(e) => startItemDrag(e, item, "move")}
            data-testid={`lane-${item.kind}`}
          >
            <Show when={item.kind === "colorFx" && item.filter}>
              {(filter) => <span class="sample-photo mr-1 h-2.5 w-4 shrink-0 rounded-sm" style={{ filter: filter() }} aria-hidden="true" />}
            </Show>
            <span class="truncate">{item.label}</span>
            <Show when={width() >= 20}>
              <span class="absolute inset-y-0 left-0 w-1.5 cursor-ew-resize" onPointerDown={(e) => startItemDrag(e, item, "start")} />
              <span class="absolute inset-y-0 right-0 w-1.5 cursor-ew-resize" onPointerDown={(e) => startItemDrag(e, item, "end")} />
            </Show>
          </div>
        );
      }}
    </For>
  );
}

const LANE_CLASS: Record<LaneKind, string> = {
  colorFx: "bg-secondary/40",
  text: "bg-accent/40",
  caption: "bg-info/40",
  music: "bg-success/40",
  watermark: "bg-warning/40",
};
