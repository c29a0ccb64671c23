// The editor's bottom panel: the clip from start to finish with its ruler,
// segments, filmstrip, waveform and one lane per kind of overlay.
import { batch, createEffect, createMemo, createSignal, on, onCleanup, onMount, Show, untrack, type JSX } from "solid-js";
import { followPointer } from "../lib/pointer";
import { readStorage, writeStorage } from "../lib/storage";
import { t } from "../i18n";
import { dropHint } from "./drop";
import type { Editor } from "./state";
import { TimelineToolbar } from "./TimelineToolbar";
import { createSegmentMenu, layoutKey, LayoutMenu, SegmentRow } from "./SegmentRow";
import { ItemLanes, LANE, laneItems, laneLayout } from "./ItemLanes";
import { createPictureCache } from "./timelinePictures";
import { VolumeDialog } from "./sound/VolumeDialog";
import { drawLanes, readPalette, stillRect, type Palette, type Still } from "./lanes";
import { createFilmstrip, createWaveform, filmstripFetch } from "./strips";
import {
  BUTTON_ZOOM,
  clampScroll,
  effectiveZoom,
  filmstripInterval,
  fitZoom,
  followScroll,
  rulerTicks,
  thumbWidth,
  visibleThumbs,
  WHEEL_ZOOM_IN,
  WHEEL_ZOOM_OUT,
  zoomAround,
} from "./timeline";

/** How long after the timeline scrolled itself a scroll event is not the user's. */
const SELF_SCROLL_MS = 150;

const TRACKS_HEIGHT_KEY = "brolvek-editor-tracks-h";
const DEFAULT_TRACKS_HEIGHT = 140;

/** The track area's height: at least what the lanes need, at most 400 px or half the window less 40. */
export function tracksHeight(wanted: number, needed: number, windowHeight: number): number {
  const max = Math.max(needed, Math.min(400, Math.floor(windowHeight / 2) - 40));
  return Math.min(Math.max(wanted, needed), max);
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

  // ---- pictures and sound ------------------------------------------------
  const film = createFilmstrip(filmstripFetch(props.videoId));
  const wave = props.hasPeaks ? createWaveform(props.videoId, props.videoMs) : null;
  onCleanup(() => {
    film.close();
    wave?.close();
  });
  const interval = createMemo(() => filmstripInterval(thumbWidth(props.aspect), zoom()));
  const thumbs = createMemo(() => visibleThumbs(ed.spans(), interval(), zoom(), scroll(), viewport()));
  createEffect(() => film.want(interval(), thumbs().map((th) => th.index)));

  createEffect(() => {
    if (!wave) return;
    const z = zoom();
    const from = ((scroll() - viewport() / 4) / z) * 1000;
    const to = ((scroll() + viewport() * 1.25) / z) * 1000;
    const parts = ed.spans().flatMap((s) => {
      const a = Math.max(from, s.tlStart);
      const b = Math.min(to, s.tlEnd);
      if (b <= a) return [];
      const startMs = Math.floor(s.srcStart + (a - s.tlStart));
      const endMs = Math.ceil(s.srcStart + (b - s.tlStart));
      return [{ startMs, endMs, width: Math.max(16, Math.ceil(((b - a) / 1000) * z * 1.5)) }];
    });
    wave.want(parts);
  });

  // ---- the painted lanes ---------------------------------------------------
  const stills = createPictureCache();

  let canvas!: HTMLCanvasElement;
  let palette: { theme: string | null; value: Palette } | undefined;
  const [theme, setTheme] = createSignal(document.documentElement.getAttribute("data-theme"));
  onMount(() => {
    const watch = new MutationObserver(() => setTheme(document.documentElement.getAttribute("data-theme")));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    onCleanup(() => watch.disconnect());
  });
  const selectedSpan = () => {
    const sel = ed.selection();
    return sel?.kind === "segment" ? sel.index : null;
  };

  const paint = () => {
    frame = 0;
    const g = canvas?.getContext("2d");
    if (!g) return;
    const width = Math.round(viewport());
    const tops = laneTop().tops;
    const height = laneTop().height;
    const dpr = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
    }
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, width, height);
    if (!palette || palette.theme !== theme()) palette = { theme: theme(), value: readPalette(canvas) };
    const z = zoom();
    const left = scroll();
    const spans = ed.spans();
    const iv = interval();
    const shown: Still[] = [];
    for (const th of thumbs()) {
      const span = spans[th.span];
      const rect = span && stillRect(span, th.index, iv, z, left);
      if (!rect || rect.x + rect.w < 0 || rect.x > width) continue;
      const path = film.get(iv, th.index);
      const pic = typeof path === "string" ? stills.picture(path) : path;
      const image = pic === undefined ? undefined : pic === null ? null : pic.ready ? pic.image : undefined;
      shown.push({ ...rect, image, iw: pic?.image.naturalWidth ?? 0, ih: pic?.image.naturalHeight ?? 0 });
    }
    const drawn = drawLanes(g, {
      width,
      zoom: z,
      scroll: left,
      duration: ed.duration(),
      spans,
      selected: selectedSpan(),
      ticks: ticks(),
      rulerH: LANE.ruler,
      segments: { top: tops.segments!, h: LANE.segments },
      filmstrip: { top: tops.filmstrip!, h: LANE.filmstrip },
      waveform: wave ? { top: tops.waveform!, h: LANE.waveform } : null,
      stills: shown,
      wave: wave ? { detail: wave.detail(), overview: wave.overview() } : null,
      label: (span) => t(layoutKey(span.layout)),
      palette: palette.value,
    });
    if (canvas.dataset.stills !== String(drawn)) canvas.dataset.stills = String(drawn);
  };
  let frame = 0;
  // Whatever the picture shows, read here so that a change asks for one
  // repaint in the next frame, however many changes the turn brings.
  createEffect(() => {
    zoom();
    scroll();
    viewport();
    ed.spans();
    ed.duration();
    selectedSpan();
    laneTop();
    thumbs();
    film.version();
    stills.version();
    theme();
    wave?.detail();
    wave?.overview();
    if (!frame) frame = requestAnimationFrame(() => untrack(paint));
  });
  onCleanup(() => cancelAnimationFrame(frame));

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
  const ticks = createMemo(() => rulerTicks(zoom(), scroll(), viewport(), ed.duration()));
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
        class="relative overflow-x-auto overflow-y-hidden select-none"
        style={{ height: `${tracksHeight(wantedHeight(), laneTop().height, windowHeight()) + 12}px` }}
        onScroll={onScroll}
        onWheel={onWheel}
        onPointerDown={onTrackDown}
        onContextMenu={onContextMenu}
        data-testid="timeline-tracks"
      >
        <div class="relative" style={{ width: `${contentPx()}px`, height: `${laneTop().height}px` }}>
          <canvas
            ref={canvas}
            class="pointer-events-none sticky left-0 top-0 block"
            aria-hidden="true"
            style={{ width: `${viewport()}px`, height: `${laneTop().height}px` }}
            data-testid="timeline-canvas"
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
