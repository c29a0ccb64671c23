// The preview's pictures: each window of the segment playing shows its crop
// of the preview video, of footage or of an image, as an element the
// compositor scales and clips. Drawn once a frame at most, again only when the
// time, the windows, the size or the media changed, on every presented frame
// while footage plays, and after every presented frame or seek of the video.
import { createEffect, createSignal, on, onCleanup, onMount, type Accessor } from "solid-js";
import type { EditorWindow } from "../document";
import type { Span } from "../spans";
import type { Editor } from "../state";
import { brollVolume } from "../sound/mix";
import { brollShows, composeWindows, type WindowDraw } from "./compose";
import type { Layouts } from "./controller";
import { createMediaCache, streamOf } from "./media";
import { createWindowViews, type PictureFeed } from "./pictures";

/** Within this of the video's clock the last presented frame is the picture's time. */
const FRAME_NEAR_MS = 200;
const OUTLINE = "rgba(160,160,160,0.9)";

/** The span playing at source time t, else the span under the playhead. */
function spanAtSource(spans: readonly Span[], t: number, fallback: Span | undefined): Span | undefined {
  for (const s of spans) if (t >= s.srcStart && t < s.srcEnd) return s;
  return fallback;
}

function feedOfElement(el: HTMLVideoElement | HTMLImageElement): PictureFeed {
  if (el instanceof HTMLImageElement) return { kind: "image", src: el.src };
  const stream = streamOf(el);
  return stream ? { kind: "stream", stream } : { kind: "draw", source: el, key: el };
}

export function createPreviewDrawing(options: {
  editor: Editor;
  layouts: Layouts;
  /** Where the windows' elements go. */
  host: () => HTMLElement;
  box: Accessor<{ w: number; h: number }>;
  dpr: Accessor<number>;
  windowsBySpan: Accessor<EditorWindow[][]>;
  /** The windows as shown, with one being dragged where the pointer put it. */
  shownWindows: (span: Span | undefined, windows: EditorWindow[]) => EditorWindow[];
  /** Read so that a drag redraws. */
  drag: Accessor<unknown>;
}): void {
  const ed = options.editor;
  const lay = options.layouts;
  const [mediaVersion, setMediaVersion] = createSignal(0);
  const media = createMediaCache(() => setMediaVersion((v) => v + 1));
  let raf = 0;
  let last: { t: number; windows: EditorWindow[] | null; w: number; h: number; media: number } = { t: NaN, windows: null, w: 0, h: 0, media: -1 };
  let views: ReturnType<typeof createWindowViews> | null = null;

  const pictureTime = (): number => {
    const clock = ed.player.now();
    const frame = ed.player.lastFrame();
    return frame !== null && Math.abs(frame - clock) <= FRAME_NEAR_MS ? frame : clock;
  };

  /** What a window's element shows: the frames of the preview video or of footage, or an image. */
  const feedOf = (d: WindowDraw): PictureFeed | null => {
    const el = d.picture === "source" ? ed.player.element() : media.element(d.picture);
    return el ? feedOfElement(el) : null;
  };

  /** Set by presented frames and seeks: the picture changed even where the time did not. */
  let force = false;
  const draw = () => {
    raf = 0;
    const size = options.box();
    const time = pictureTime();
    const spans = ed.spans();
    const span = spanAtSource(spans, time, lay.activeSpan());
    const i = span ? spans.indexOf(span) : -1;
    const windows = options.shownWindows(span, options.windowsBySpan()[i] ?? []);
    const shownFills = windows.flatMap((x) => (brollShows(x.broll, time) ? [x.broll!] : []));
    media.sync(shownFills, time, ed.playing(), performance.now(), (b, since) => brollVolume(ed, b.assetId, b.volume, since));
    const moving = ed.playing() && shownFills.some((b) => b.media === "footage");
    const unchanged = last.t === time && last.windows === windows && last.w === size.w && last.h === size.h && last.media === mediaVersion();
    if (views && (!unchanged || moving || force)) {
      // Windows that draw their own crop (no stream of frames) repaint on every presented frame.
      force = false;
      last = { t: time, windows, w: size.w, h: size.h, media: mediaVersion() };
      const el = ed.player.element();
      const source = el && el.videoWidth > 0 ? { w: el.videoWidth, h: el.videoHeight } : null;
      const draws = composeWindows(windows, time, size, source, (b) => media.picture(b)?.size ?? null);
      views.show(draws, feedOf, options.dpr());
    }
    if (moving) schedule();
  };

  const schedule = () => {
    if (!raf) raf = requestAnimationFrame(draw);
  };
  const repaint = () => {
    force = true;
    schedule();
  };

  createEffect(on([options.windowsBySpan, options.box, options.dpr, () => ed.playhead(), () => ed.playing(), mediaVersion, options.drag, () => ed.sourceSize()], schedule));

  onMount(() => {
    views = createWindowViews(options.host(), OUTLINE);
    const stopFrame = ed.player.onFrame(repaint);
    const stopSeek = ed.player.onSeeked(repaint);
    const el = ed.player.element();
    el?.addEventListener("loadeddata", repaint);
    onCleanup(() => {
      el?.removeEventListener("loadeddata", repaint);
      stopFrame();
      stopSeek();
    });
  });
  onCleanup(() => {
    if (raf) cancelAnimationFrame(raf);
    views?.release();
    media.release();
  });
}
