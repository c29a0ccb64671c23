// The editor's bottom panel: the clip from start to finish with its ruler,
// segments, filmstrip, waveform and one lane per kind of overlay. Here are
// the view (zoom, scroll, following the playhead), the track area's height
// and the pointer on the tracks; the painted lanes, the item lanes and the
// segments' row are modules of their own.
import { batch, createEffect, createMemo, createSignal, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { followPointer } from "../lib/pointer";
import { readStorage, writeStorage } from "../lib/storage";
import { dropHint } from "./drop";
import type { Editor } from "./state";
import { TimelineToolbar } from "./TimelineToolbar";
import { createSegmentMenu, LayoutMenu, SegmentRow } from "./SegmentRow";
import { PaintedLanes } from "./PaintedLanes";
import { ItemLanes, LANE, laneItems, laneLayout } from "./ItemLanes";
import { VolumeDialog } from "./sound/VolumeDialog";
import {
  BUTTON_ZOOM,
  clampScroll,
  effectiveZoom,
  fitZoom,
  followScroll,
  WHEEL_ZOOM_IN,
  WHEEL_ZOOM_OUT,
  zoomAround,
} from "./timeline";

/** How long after the timeline scrolled itself a scroll event is not the user's. */
const SELF_SCROLL_MS = 150;

const TRACKS_HEIGHT_KEY = "brolvek-editor-tracks-h";
const DEFAULT_TRACKS_HEIGHT = 140;

/** The share of the window the lanes may take by themselves; past it they scroll, and the preview keeps the rest. */
const LANES_SHARE = 0.3;

/**
 * The track area's height: what the user asked for, raised to what the lanes
 * need (but not past 30 % of the window, from the default's 140 px on, where
 * the lanes scroll instead), and at most 400 px or half the window less 40.
 */
export function tracksHeight(wanted: number, needed: number, windowHeight: number): number {
  const lower = Math.min(needed, Math.max(DEFAULT_TRACKS_HEIGHT, Math.floor(windowHeight * LANES_SHARE)));
  const max = Math.max(lower, Math.min(400, Math.floor(windowHeight / 2) - 40));
  return Math.min(Math.max(wanted, lower), max);
}

export interface TimelineProps {
  editor: Editor;
  videoId: string;
  videoMs: number;
  hasPeaks: boolean;
  /** The source picture's width over height, when known. */
  aspect: number | null;
}

export function Timeline(props: TimelineProps): JSX.Element {
  const ed = props.editor;
  let scroller!: HTMLDivElement;
  const [viewport, setViewport] = createSignal(800);
  const [scroll, setScroll] = createSignal(0);
  const [storedZoom, setStoredZoom] = createSignal(0);
  const [follow, setFollow] = createSignal(true);
  createEffect(on(ed.followRequests, () => setFollow(true), { defer: true }));
  const segmentMenu = createSegmentMenu(ed);
  let selfScrollUntil = 0;

  const [wantedHeight, setWantedHeight] = createSignal(Number(readStorage(TRACKS_HEIGHT_KEY)) || DEFAULT_TRACKS_HEIGHT);
  const [windowHeight, setWindowHeight] = createSignal(window.innerHeight);
  onMount(() => {
    const onResize = () => setWindowHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    onCleanup(() => window.removeEventListener("resize", onResize));
  });
  const startResize = (e: PointerEvent) => {
    e.preventDefault();
    const y0 = e.clientY;
    const h0 = tracksHeight(wantedHeight(), laneTop().height, windowHeight());
    followPointer({
      move: (ev) => setWantedHeight(tracksHeight(h0 + (y0 - ev.clientY), laneTop().height, windowHeight())),
      end: () => writeStorage(TRACKS_HEIGHT_KEY, String(Math.round(wantedHeight()))),
    });
  };

  const fit = createMemo(() => fitZoom(viewport(), ed.duration()));
  const zoom = createMemo(() => effectiveZoom(storedZoom(), fit()));
  const contentPx = () => Math.max(viewport(), (ed.duration() / 1000) * zoom());
  const x = (ms: number) => (ms / 1000) * zoom();

  // What the scroller shows, as last written or reported: reading its
  // scrollLeft after the lanes changed would force a layout of them all.
  // The write waits until every change of this turn reached the lanes, so
  // the scroller lays them out once, at their new width.
  let shownScroll = 0;
  let pendingScroll: number | null = null;
  const showScroll = (px: number) => {
    if (pendingScroll === null) {
      queueMicrotask(() => {
        const next = pendingScroll!;
        pendingScroll = null;
        if (!scroller || Math.abs(shownScroll - next) <= 0.5) return;
        shownScroll = next;
        scroller.scrollLeft = next;
      });
    }
    pendingScroll = px;
  };
  const setScrollTo = (px: number) => {
    const next = clampScroll(px, ed.duration(), zoom(), viewport());
    selfScrollUntil = performance.now() + SELF_SCROLL_MS;
    setScroll(next);
    showScroll(next);
  };

  // The observer reports the first width before the first paint, once the
  // page is laid out; reading it here would lay the whole page out in the
  // middle of building it.
  onMount(() => {
    const ro = new ResizeObserver(() => setViewport(Math.max(1, scroller.clientWidth)));
    ro.observe(scroller);
    onCleanup(() => ro.disconnect());
  });

  // A change of zoom or duration moves the content under the view: not the user's scroll.
  createEffect(on([zoom, () => ed.duration()], () => (selfScrollUntil = performance.now() + SELF_SCROLL_MS)));

  createEffect(() => {
    if (!follow()) return;
    const target = followScroll(ed.playhead(), zoom(), scroll(), viewport(), ed.playing());
    if (target !== null) setScrollTo(target);
  });

  const onScroll = () => {
    const left = scroller.scrollLeft;
    shownScroll = left;
    if (Math.abs(left - scroll()) < 0.5) return;
    if (performance.now() > selfScrollUntil) setFollow(false);
    setScroll(left);
    segmentMenu.dismiss();
  };

  // The zoom and its scroll change together, so the lanes are redrawn once;
  // the scroller is told after the content took its new width (following the
  // playhead may have moved the view again meanwhile).
  const zoomTo = (stored: number, scrollPx: number) => {
    batch(() => {
      setStoredZoom(stored);
      setScrollTo(clampScroll(scrollPx, ed.duration(), effectiveZoom(stored, fit()), viewport()));
    });
  };
  const zoomBy = (factor: number, anchorPx: number) => {
    const r = zoomAround(zoom(), factor, fit(), scroll(), anchorPx, ed.duration(), viewport());
    zoomTo(r.zoom, r.scroll);
  };

  const onWheel = (e: WheelEvent) => {
    if (e.shiftKey) return;
    e.preventDefault();
    const rect = scroller.getBoundingClientRect();
    zoomBy(e.deltaY < 0 ? WHEEL_ZOOM_IN : WHEEL_ZOOM_OUT, e.clientX - rect.left);
  };

  const selectedSpan = () => {
    const sel = ed.selection();
    return sel?.kind === "segment" ? sel.index : null;
  };

  // ---- lanes -------------------------------------------------------------
  const items = createMemo(() => laneItems(ed));
  const laneTop = createMemo(() => laneLayout(items()));

  // ---- scrubbing -----------------------------------------------------------
  const timeAt = (clientX: number) => ((clientX - scroller.getBoundingClientRect().left + scroll()) / zoom()) * 1000;
  const spanAt = (tl: number) => ed.spans().findIndex((s) => tl >= s.tlStart && tl < s.tlEnd);
  const selectSegmentAt = (tl: number) => {
    const i = spanAt(tl);
    ed.select(i >= 0 ? { kind: "segment", index: i } : null);
    return i;
  };

  const onTrackDown = (e: PointerEvent) => {
    if (e.button === 2) return;
    if (e.button !== 0) return;
    ed.setScrubbing(true);
    const move = (ev: PointerEvent) => ed.seek(timeAt(ev.clientX));
    move(e);
    selectSegmentAt(timeAt(e.clientX));
    followPointer({ move, end: () => ed.setScrubbing(false) });
  };

  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    const i = selectSegmentAt(timeAt(e.clientX));
    if (i < 0) return;
    segmentMenu.openAt(e.clientX, e.clientY, i);
  };
  return (
    <div class="flex min-h-0 flex-col border-t border-base-300 bg-base-100" data-testid="timeline">
      <div class="h-1.5 cursor-row-resize hover:bg-primary/30" role="separator" aria-orientation="horizontal" onPointerDown={startResize} data-testid="timeline-splitter" />
      <TimelineToolbar
        editor={ed}
        follow={follow()}
        onFollow={setFollow}
        onZoomOut={() => zoomBy(1 / BUTTON_ZOOM, viewport() / 2)}
        onZoomIn={() => zoomBy(BUTTON_ZOOM, viewport() / 2)}
        onFit={() => zoomTo(0, 0)}
        zoomedOut={() => zoom() <= fit() + 1e-9}
        zoomedIn={() => zoom() >= Math.max(200, fit()) - 1e-9}
        fitted={() => storedZoom() === 0}
      />
      <div
        ref={scroller}
        class="relative overflow-auto select-none"
        style={{ height: `${tracksHeight(wantedHeight(), laneTop().height, windowHeight()) + 12}px` }}
        onScroll={onScroll}
        onWheel={onWheel}
        onPointerDown={onTrackDown}
        onContextMenu={onContextMenu}
        data-testid="timeline-tracks"
      >
        <div class="relative" style={{ width: `${contentPx()}px`, height: `${laneTop().height}px` }}>
          <PaintedLanes
            editor={ed}
            videoId={props.videoId}
            videoMs={props.videoMs}
            hasPeaks={props.hasPeaks}
            aspect={props.aspect}
            zoom={zoom}
            scroll={scroll}
            viewport={viewport}
            layout={laneTop}
            selectedSpan={selectedSpan}
          />
          <ItemLanes editor={ed} items={items} layout={laneTop} zoom={zoom} scroller={() => scroller} />

          <SegmentRow
            editor={ed}
            menu={segmentMenu}
            zoom={zoom}
            x={x}
            top={() => laneTop().tops.segments!}
            height={LANE.segments}
            selectedSpan={selectedSpan}
            spanAt={spanAt}
            visibleLeft={() => scroller.getBoundingClientRect().left}
          />
          {/* Where a dragged card would land. */}
          <Show when={dropHint() !== null && ed.spans()[dropHint()!]}>
            {(span) => (
              <div
                class="pointer-events-none absolute rounded-sm ring-2 ring-accent"
                style={{ left: `${x(span().tlStart)}px`, width: `${x(span().tlEnd) - x(span().tlStart)}px`, top: `${laneTop().tops.segments}px`, height: `${LANE.segments}px` }}
                data-span={dropHint()!}
                data-drop-hint="true"
                data-testid="timeline-drop-target"
              />
            )}
          </Show>
          <div class="pointer-events-none absolute left-0 top-0 w-0.5 bg-error" style={{ transform: `translateX(${x(ed.playhead())}px)`, height: `${laneTop().height}px` }} data-testid="timeline-playhead" />
        </div>
      </div>
      <VolumeDialog editor={ed} />
      <LayoutMenu editor={ed} menu={segmentMenu} />
    </div>
  );
}
