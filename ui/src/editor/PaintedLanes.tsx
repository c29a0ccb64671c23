// The timeline's painted lanes: one canvas, as wide as the view, on which the
// ruler, the segments, the filmstrip's stills and the waveform are drawn for
// what the view shows, repainted once per frame whatever changed. It asks the
// filmstrip and the waveform for the pictures and sound of that stretch.
import { createEffect, createMemo, createSignal, onCleanup, onMount, untrack, type JSX } from "solid-js";
import { t } from "../i18n";
import { LANE, type LaneLayout } from "./ItemLanes";
import { drawLanes, readPalette, stillRect, type Palette, type Still } from "./lanes";
import { layoutKey } from "./SegmentRow";
import type { Editor } from "./state";
import { createFilmstrip, createWaveform, filmstripFetch } from "./strips";
import { filmstripInterval, rulerTicks, thumbWidth, visibleThumbs } from "./timeline";
import { createPictureCache } from "./timelinePictures";

export interface PaintedLanesProps {
  editor: Editor;
  videoId: string;
  videoMs: number;
  hasPeaks: boolean;
  /** The source picture's width over height, when known. */
  aspect: number | null;
  /** Pixels per second, the view's scroll and width. */
  zoom: () => number;
  scroll: () => number;
  viewport: () => number;
  layout: () => LaneLayout;
  selectedSpan: () => number | null;
}

export function PaintedLanes(props: PaintedLanesProps): JSX.Element {
  const ed = props.editor;
  const film = createFilmstrip(filmstripFetch(props.videoId));
  const wave = props.hasPeaks ? createWaveform(props.videoId, props.videoMs) : null;
  onCleanup(() => {
    film.close();
    wave?.close();
  });
  const interval = createMemo(() => filmstripInterval(thumbWidth(props.aspect), props.zoom()));
  const thumbs = createMemo(() => visibleThumbs(ed.spans(), interval(), props.zoom(), props.scroll(), props.viewport()));
  createEffect(() => film.want(interval(), thumbs().map((th) => th.index)));
  const ticks = createMemo(() => rulerTicks(props.zoom(), props.scroll(), props.viewport(), ed.duration()));

  createEffect(() => {
    if (!wave) return;
    const z = props.zoom();
    const from = ((props.scroll() - props.viewport() / 4) / z) * 1000;
    const to = ((props.scroll() + props.viewport() * 1.25) / z) * 1000;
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

  const stills = createPictureCache();

  let canvas!: HTMLCanvasElement;
  let palette: { theme: string | null; value: Palette } | undefined;
  const [theme, setTheme] = createSignal(document.documentElement.getAttribute("data-theme"));
  onMount(() => {
    const watch = new MutationObserver(() => setTheme(document.documentElement.getAttribute("data-theme")));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    onCleanup(() => watch.disconnect());
  });

  const paint = () => {
    frame = 0;
    const g = canvas?.getContext("2d");
    if (!g) return;
    const width = Math.round(props.viewport());
    const tops = props.layout().tops;
    const height = props.layout().height;
    const dpr = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
    }
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, width, height);
    if (!palette || palette.theme !== theme()) palette = { theme: theme(), value: readPalette(canvas) };
    const z = props.zoom();
    const left = props.scroll();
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
      selected: props.selectedSpan(),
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
    props.zoom();
    props.scroll();
    props.viewport();
    ed.spans();
    ed.duration();
    props.selectedSpan();
    props.layout();
    thumbs();
    film.version();
    stills.version();
    theme();
    wave?.detail();
    wave?.overview();
    if (!frame) frame = requestAnimationFrame(() => untrack(paint));
  });
  onCleanup(() => cancelAnimationFrame(frame));

  return (
    <canvas
      ref={canvas}
      class="pointer-events-none sticky left-0 top-0 block"
      aria-hidden="true"
      style={{ width: `${props.viewport()}px`, height: `${props.layout().height}px` }}
      data-testid="timeline-canvas"
    />
  );
}
