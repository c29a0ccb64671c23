// The keyframe lane's view of its segment: from start to end, zoomable from
// fitting the lane up to 1000 px/s, scrolled by hand or following the
// playhead. It outlives the lane's elements, so a lane shown again starts
// where the view was. Times are source milliseconds.
import { createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { clampScroll, effectiveZoom, fitZoom, followScroll, rulerTicks, WHEEL_ZOOM_IN, WHEEL_ZOOM_OUT, zoomAround } from "../timeline";
import { edgeScrollStep, LANE_MAX_ZOOM, laneStepSeconds } from "./content";

/** How long after the lane scrolled itself a scroll event is not the user's. */
const SELF_SCROLL_MS = 150;

export interface LaneViewOptions {
  range: { start: number; end: number };
  /** The playhead's source time. */
  now: () => number;
  playing: () => boolean;
  /** The lane's width until it is measured. */
  width: number;
}

export function createLaneView(opts: LaneViewOptions) {
  const { range } = opts;
  const lengthMs = Math.max(1, range.end - range.start);
  let lane: HTMLDivElement | undefined;
  const [width, setWidth] = createSignal<number>(opts.width);
  const [stored, setStored] = createSignal(0);
  const [scroll, setScroll] = createSignal(0);
  const [follow, setFollow] = createSignal(true);
  let selfUntil = 0;
  let observer: ResizeObserver | undefined;
  onCleanup(() => observer?.disconnect());
  const ref = (el: HTMLDivElement) => {
    lane = el;
    observer?.disconnect();
    observer = new ResizeObserver(() => setWidth(Math.max(1, el.clientWidth)));
    observer.observe(el);
    // A lane shown again starts where the view was.
    queueMicrotask(() => (el.scrollLeft = scroll()));
  };
  const fit = () => fitZoom(width(), lengthMs);
  const zoom = () => effectiveZoom(stored(), fit(), LANE_MAX_ZOOM);
  const contentPx = () => Math.max(width(), (lengthMs / 1000) * zoom());
  /** A source time's place on the lane's content, in pixels. */
  const xOf = (src: number) => ((src - range.start) / 1000) * zoom();
  const contentX = (clientX: number) => (lane ? clientX - lane.getBoundingClientRect().left + lane.scrollLeft : 0);
  const srcAt = (clientX: number) => range.start + (contentX(clientX) / zoom()) * 1000;
  const msPerPx = () => 1000 / zoom();

  const scrollTo = (px: number) => {
    const next = clampScroll(px, lengthMs, zoom(), width());
    selfUntil = performance.now() + SELF_SCROLL_MS;
    setScroll(next);
    if (lane && Math.abs(lane.scrollLeft - next) > 0.5) lane.scrollLeft = next;
  };
  const onScroll = () => {
    if (!lane) return;
    const left = lane.scrollLeft;
    if (Math.abs(left - scroll()) < 0.5) return;
    if (performance.now() > selfUntil) setFollow(false);
    setScroll(left);
  };
  createEffect(on(zoom, () => (selfUntil = performance.now() + SELF_SCROLL_MS), { defer: true }));
  createEffect(() => {
    if (!follow()) return;
    const to = followScroll(opts.now() - range.start, zoom(), scroll(), width(), opts.playing());
    if (to !== null) scrollTo(to);
  });

  const zoomBy = (factor: number, anchorPx: number) => {
    const r = zoomAround(zoom(), factor, fit(), scroll(), anchorPx, lengthMs, width(), LANE_MAX_ZOOM);
    setStored(r.zoom);
    scrollTo(r.scroll);
  };
  const fitAll = () => {
    setStored(0);
    scrollTo(0);
  };
  const onWheel = (e: WheelEvent) => {
    if (e.shiftKey || !lane) return;
    e.preventDefault();
    zoomBy(e.deltaY < 0 ? WHEEL_ZOOM_IN : WHEEL_ZOOM_OUT, e.clientX - lane.getBoundingClientRect().left);
  };
  const step = () => laneStepSeconds(zoom());
  const ticks = createMemo(() => rulerTicks(zoom(), scroll(), width(), lengthMs, step()));

  /**
   * Follows a drag on the lane until release. Held near an edge (once the
   * drag has started) the lane scrolls, and the drag is told again so that
   * what it moves keeps up with the pointer.
   */
  const drag = (e: PointerEvent, onMove: (clientX: number) => void, started: () => boolean, onUp?: () => void) => {
    let lastX = e.clientX;
    let frame = 0;
    const tick = () => {
      frame = 0;
      if (!lane || !started()) return;
      const r = lane.getBoundingClientRect();
      const stepPx = edgeScrollStep(lastX, r.left, r.right);
      if (stepPx === 0) return;
      const before = lane.scrollLeft;
      lane.scrollLeft = before + stepPx;
      if (lane.scrollLeft === before) return;
      setFollow(false);
      setScroll(lane.scrollLeft);
      onMove(lastX);
      frame = requestAnimationFrame(tick);
    };
    const move = (ev: PointerEvent) => {
      lastX = ev.clientX;
      onMove(lastX);
      if (!frame) frame = requestAnimationFrame(tick);
    };
    followPointer({
      move,
      end: () => {
        cancelAnimationFrame(frame);
        onUp?.();
      },
    });
  };

  return {
    lengthMs,
    ref,
    width,
    stored,
    scroll,
    setFollow,
    fit,
    zoom,
    contentPx,
    xOf,
    contentX,
    srcAt,
    msPerPx,
    onScroll,
    zoomBy,
    fitAll,
    onWheel,
    step,
    ticks,
    drag,
  };
}

export type LaneView = ReturnType<typeof createLaneView>;
