// The editor's preview: the clip as it will look in its output frame. The
// preview video plays underneath (it is the clock and the sound); each window
// of the segment shows its crop of it, or of its B-roll, as an element the
// compositor scales and clips, moved on every presented frame. The windows of the
// segment under the playhead can be selected, moved and resized here, and the
// toolbar above sets the ratio, the layout, face tracking and snapping.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show, type Accessor, type JSX } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import type { EditorWindow, Layout, Rect } from "../document";
import { LAYOUTS } from "../document";
import type { Span } from "../spans";
import type { Editor } from "../state";
import { layoutKey } from "../SegmentRow";
import { PreviewVideo } from "../previewVideo";
import type { FrameBox } from "../toolkit";
import { brollShows, composeWindows, type WindowDraw } from "./compose";
import type { Layouts } from "./controller";
import { MAX_WINDOWS, moveFrame, resizeFrame, sameRect, type Corner } from "./geometry";
import { createMediaCache, streamOf } from "./media";
import { createWindowViews, type PictureFeed } from "./pictures";
import { brollVolume } from "../sound/mix";
import { BrollPicker, type PickedBroll } from "./BrollPicker";
import { WindowContent } from "./WindowContent";
import type { Broll } from "../document";

export type WindowAction = "crop" | "footage" | "image";

export interface PreviewProps {
  editor: Editor;
  layouts: Layouts;
  /** The preview file's address. */
  src: string;
  /** Drawn over the output frame (texts, captions, logos), given the frame's size in CSS pixels. */
  children?: (frame: Accessor<FrameBox>) => JSX.Element;
}

export const RATIOS = ["9:16", "1:1", "4:5", "16:9", "none"] as const;
const TOOLBAR = { w: 144, h: 40, gap: 6, inset: 4 } as const;
/** Within this of the video's clock the last presented frame is the picture's time. */
const FRAME_NEAR_MS = 200;

/** The span playing at source time t, else the span under the playhead. */
function spanAtSource(spans: readonly Span[], t: number, fallback: Span | undefined): Span | undefined {
  for (const s of spans) if (t >= s.srcStart && t < s.srcEnd) return s;
  return fallback;
}

interface Drag {
  rawStart: number;
  index: number;
  frame: Rect;
}

export function Preview(props: PreviewProps): JSX.Element {
  const ed = props.editor;
  const lay = props.layouts;
  let stage!: HTMLDivElement;
  let windowsHost!: HTMLDivElement;
  let toolbar!: HTMLDivElement;
  const [room, setRoom] = createSignal({ w: 0, h: 0 });
  const [toolbarWidth, setToolbarWidth] = createSignal(800);
  const [drag, setDrag] = createSignal<Drag | null>(null);
  const [mediaVersion, setMediaVersion] = createSignal(0);
  const [dpr, setDpr] = createSignal(window.devicePixelRatio || 1);

  const out = createMemo(() => lay.out());
  /** The frame's box in CSS pixels, as large as fits the stage. */
  const box = createMemo(() => {
    const r = room();
    const a = out().w / out().h;
    if (r.w <= 0 || r.h <= 0) return { w: 0, h: 0 };
    const w = Math.min(r.w, r.h * a);
    return { w: Math.floor(w), h: Math.floor(w / a) };
  });
  // Windows per span: preset windows are built once per layout, frame and source.
  const windowsBySpan = createMemo(() => ed.spans().map((s) => lay.windowsOf(s)));
  const active = createMemo(() => {
    const s = lay.activeSpan();
    const i = s ? ed.spans().indexOf(s) : -1;
    return s ? { span: s, windows: windowsBySpan()[i] ?? [] } : null;
  });
  /** The windows as shown, with the one being dragged where the pointer put it. */
  const shownWindows = (span: Span | undefined, windows: EditorWindow[]): EditorWindow[] => {
    const d = drag();
    if (!d || !span || d.rawStart !== span.rawStart) return windows;
    return windows.map((w, i) => (i === d.index ? { ...w, frame: d.frame } : w));
  };

  const media = createMediaCache(() => setMediaVersion((v) => v + 1));

  // The window content editor and the B-roll picker, keyed to one window.
  const [contentAt, setContentAt] = createSignal<{ rawStart: number; index: number; fill?: Broll } | null>(null);
  const [pickFor, setPickFor] = createSignal<{ rawStart: number; index: number; kind: "footage" | "image" } | null>(null);
  const onWindowAction = (action: WindowAction, rawStart: number, index: number) => {
    ed.player.pause();
    if (action === "crop") setContentAt({ rawStart, index });
    else setPickFor({ rawStart, index, kind: action });
  };
  const onPicked = (picked: PickedBroll) => {
    const at = pickFor();
    setPickFor(null);
    const span = at && ed.spans().find((s) => s.rawStart === at.rawStart);
    if (!at || !span) return;
    const fill: Broll = {
      assetId: picked.asset.id,
      path: picked.asset.path,
      name: picked.asset.name,
      media: picked.media,
      dims: picked.dims,
      start: span.srcStart,
      end: span.srcEnd,
      view: { cx: 0.5, cy: 0.5, zoom: 1, aspect: null },
      keys: null,
      muted: picked.asset.muted ?? true,
      volume: [],
    };
    setContentAt({ rawStart: at.rawStart, index: at.index, fill });
  };

  // ---- drawing -------------------------------------------------------------
  let raf = 0;
  let last: { t: number; windows: EditorWindow[] | null; w: number; h: number; media: number } = { t: NaN, windows: null, w: 0, h: 0, media: -1 };
  const outline = "rgba(160,160,160,0.9)";
  let views: ReturnType<typeof createWindowViews> | null = null;

  const pictureTime = (): number => {
    const clock = ed.player.now();
    const frame = ed.player.lastFrame();
    return frame !== null && Math.abs(frame - clock) <= FRAME_NEAR_MS ? frame : clock;
  };

  /** What a window's element shows: the frames of the preview video or of footage, or an image. */
  const feedOf = (d: WindowDraw): PictureFeed | null => {
    const video = d.picture === "source" ? ed.player.element() : null;
    const el = d.picture === "source" ? video : media.element(d.picture);
    return el ? feedOfElement(el) : null;
  };
  const feedOfElement = (el: HTMLVideoElement | HTMLImageElement): PictureFeed => {
    if (el instanceof HTMLImageElement) return { kind: "image", src: el.src };
    const stream = streamOf(el);
    return stream ? { kind: "stream", stream } : { kind: "draw", source: el, key: el };
  };


  /** Set by presented frames and seeks: the picture changed even where the time did not. */
  let force = false;
  const draw = () => {
    raf = 0;
    const size = box();
    const time = pictureTime();
    const spans = ed.spans();
    const span = spanAtSource(spans, time, lay.activeSpan());
    const i = span ? spans.indexOf(span) : -1;
    const windows = shownWindows(span, windowsBySpan()[i] ?? []);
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
      views.show(draws, feedOf, dpr());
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

  createEffect(on([windowsBySpan, box, dpr, () => ed.playhead(), () => ed.playing(), mediaVersion, drag, () => ed.sourceSize()], schedule));

  onMount(() => {
    views = createWindowViews(windowsHost, outline);
    const observer = new ResizeObserver(() => {
      setRoom({ w: stage.clientWidth, h: stage.clientHeight });
      setToolbarWidth(toolbar.clientWidth);
      setDpr(window.devicePixelRatio || 1);
    });
    observer.observe(stage);
    observer.observe(toolbar);
    const stopFrame = ed.player.onFrame(repaint);
    const stopSeek = ed.player.onSeeked(repaint);

    const el = ed.player.element();
    el?.addEventListener("loadeddata", repaint);
    onCleanup(() => el?.removeEventListener("loadeddata", repaint));
    onCleanup(() => {
      observer.disconnect();
      stopFrame();
      stopSeek();
    });
  });
  onCleanup(() => {
    if (raf) cancelAnimationFrame(raf);
    views?.release();
    media.release();
  });

  // ---- window editing ------------------------------------------------------
  const selectedIndex = () => {
    const s = lay.selected();
    const a = active();
    return s && a && s.rawStart === a.span.rawStart && s.index < a.windows.length ? s.index : null;
  };

  const clearSelection = () => {
    lay.select(null);
    const sel = ed.selection();
    if (sel && (sel.kind === "text" || sel.kind === "caption")) ed.select(null);
  };

  const beginDrag = (e: PointerEvent, index: number, corner: Corner | null) => {
    const a = active();
    if (!a || e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    lay.select({ rawStart: a.span.rawStart, index });
    const rawStart = a.span.rawStart;
    const start = a.windows[index]!.frame;
    const facecam = a.windows[index]!.kind === "facecam";
    const px = { ...box() };
    const frameEl = (e.currentTarget as HTMLElement).closest("[data-frame-box]") as HTMLElement;
    const origin = frameEl.getBoundingClientRect();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => {
      const frame = corner
        ? resizeFrame(start, corner, { x: (ev.clientX - origin.left) / px.w, y: (ev.clientY - origin.top) / px.h }, px, out(), facecam)
        : moveFrame(start, (ev.clientX - x0) / px.w, (ev.clientY - y0) / px.h, px);
      setDrag({ rawStart, index, frame });
    };
    const up = () => {
      const d = drag();
      setDrag(null);
      const now = active();
      if (!d || !now || now.span.rawStart !== rawStart || sameRect(d.frame, start)) return;
      lay.setSegmentWindows(rawStart, now.windows.map((w, i) => (i === index ? { ...w, frame: d.frame } : w)));
      ed.sealHistory();
    };
    followPointer({ move, end: up }, target);
  };

  const pct = (v: number) => `${v * 100}%`;
  const frameOf = (w: EditorWindow, i: number): Rect => {
    const d = drag();
    const a = active();
    return d && a && d.rawStart === a.span.rawStart && d.index === i ? d.frame : w.frame;
  };

  /** The selected window's toolbar: above it, below when there is no room, inside the preview. */
  const toolbarAt = (f: Rect) => {
    const b = box();
    const left = Math.min(Math.max(f.x * b.w + (f.w * b.w - TOOLBAR.w) / 2, TOOLBAR.inset), b.w - TOOLBAR.w - TOOLBAR.inset);
    const above = f.y * b.h - TOOLBAR.gap - TOOLBAR.h;
    const top = above >= TOOLBAR.inset ? above : Math.min((f.y + f.h) * b.h + TOOLBAR.gap, b.h - TOOLBAR.h - TOOLBAR.inset);
    return { left: `${left}px`, top: `${Math.max(TOOLBAR.inset, top)}px` };
  };

  const corners: Corner[] = ["nw", "ne", "sw", "se"];
  const cornerStyle = (c: Corner): JSX.CSSProperties => ({
    left: c === "nw" || c === "sw" ? "-5px" : undefined,
    right: c === "ne" || c === "se" ? "-5px" : undefined,
    top: c === "nw" || c === "ne" ? "-5px" : undefined,
    bottom: c === "sw" || c === "se" ? "-5px" : undefined,
    cursor: c === "nw" || c === "se" ? "nwse-resize" : "nesw-resize",
  });

  // ---- the toolbar ---------------------------------------------------------
  const fold = () => {
    const w = toolbarWidth();
    return { addLabel: w >= 720, toggleLabels: w >= 600, names: w >= 460 };
  };
  const activeLayout = (): Layout => active()?.span.layout ?? "Fill";
  const windowCount = () => active()?.windows.length ?? 0;
  const canAdd = () => {
    const a = active();
    return !!a && lay.canAddWindow(a.span.rawStart);
  };

  return (
    <div class="flex min-h-0 min-w-0 flex-1 flex-col" data-testid="editor-preview">
      <div ref={toolbar} class="flex flex-wrap items-center gap-1 px-2 py-1" data-testid="editor-preview-toolbar">
        <label class="flex items-center gap-1 whitespace-nowrap text-sm">
          <Icon name="expand" class="size-4 opacity-70" />
          <select
            class="select select-bordered select-xs"
            value={ed.doc().ratio}
            onChange={(e) => lay.setRatio(e.currentTarget.value)}
            data-testid="editor-ratio"
          >
            <For each={RATIOS}>{(r) => <option value={r}>{r === "none" ? t("editorWorkspace.preview.ratio.original") : r}</option>}</For>
          </select>
        </label>
        <label class="flex items-center gap-1 whitespace-nowrap text-sm" title={t("editorWorkspace.preview.layout.heading")}>
          <Icon name="layers" class="size-4 opacity-70" />
          <Show when={fold().names}>
            <span class="sr-only">{t("editorWorkspace.preview.layout.button", { layout: t(layoutKey(activeLayout())) })}</span>
          </Show>
          <select
            class="select select-bordered select-xs"
            value={activeLayout()}
            onChange={(e) => {
              const a = active();
              if (a) lay.setSegmentLayout(a.span.rawStart, e.currentTarget.value as Layout);
            }}
            aria-label={t("editorWorkspace.preview.layout.heading")}
            data-testid="editor-layout"
          >
            <For each={LAYOUTS}>{(l) => <option value={l}>{fold().names ? t("editorWorkspace.preview.layout.button", { layout: t(layoutKey(l)) }) : t(layoutKey(l))}</option>}</For>
          </select>
        </label>
        <label class="flex items-center gap-1 whitespace-nowrap text-sm" title={t(ed.doc().faceTracking ? "editorWorkspace.preview.faceTracking.on" : "editorWorkspace.preview.faceTracking.off")}>
          <Icon name="face" class="size-4 opacity-70" />
          <Show when={fold().toggleLabels}>
            <span>{t(ed.doc().faceTracking ? "editorWorkspace.preview.faceTracking.on" : "editorWorkspace.preview.faceTracking.off")}</span>
          </Show>
          <select
            class="select select-bordered select-xs"
            value={ed.doc().faceTracking ? "on" : "off"}
            onChange={(e) => lay.setFaceTracking(e.currentTarget.value === "on")}
            aria-label={t("editorWorkspace.preview.faceTracking.on")}
            data-testid="editor-face-tracking"
          >
            <option value="on">{t("editorWorkspace.preview.option.on")}</option>
            <option value="off">{t("editorWorkspace.preview.option.off")}</option>
          </select>
        </label>
        <label class="flex items-center gap-1 whitespace-nowrap text-sm" title={t("editorWorkspace.preview.snapCuts.heading")}>
          <Icon name="scissors" class="size-4 opacity-70" />
          <Show when={fold().toggleLabels}>
            <span>{t(ed.doc().snapCuts ? "editorWorkspace.preview.snapCuts.on" : "editorWorkspace.preview.snapCuts.off")}</span>
          </Show>
          <select
            class="select select-bordered select-xs"
            value={ed.doc().snapCuts ? "on" : "off"}
            onChange={(e) => ed.setSnapCuts(e.currentTarget.value === "on")}
            aria-label={t("editorWorkspace.preview.snapCuts.heading")}
            data-testid="editor-snap-cuts"
          >
            <option value="on">{t("editorWorkspace.preview.option.on")}</option>
            <option value="off">{t("editorWorkspace.preview.option.off")}</option>
          </select>
        </label>
        <button
          type="button"
          class="btn btn-ghost btn-xs"
          disabled={!canAdd()}
          title={canAdd() ? undefined : t(windowCount() < MAX_WINDOWS ? "editorWorkspace.preview.addWindow.cannotSplit" : "editorWorkspace.preview.addWindow.tooltip")}
          aria-label={t("editorWorkspace.preview.addWindow.label", { count: windowCount(), max: MAX_WINDOWS })}
          onClick={() => {
            const a = active();
            if (a) void lay.addWindow(a.span.rawStart);
          }}
          data-testid="editor-add-window"
        >
          <Show when={lay.planningFresh()} fallback={<Icon name="plus" class="size-4" />}>
            <span class="loading loading-spinner loading-xs" />
          </Show>
          <Show when={fold().addLabel}>{t("editorWorkspace.preview.addWindow.label", { count: windowCount(), max: MAX_WINDOWS })}</Show>
        </button>
      </div>
      <div ref={stage} class="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden bg-base-200 p-2" onPointerDown={clearSelection}>
        <div
          class="relative shrink-0 overflow-hidden bg-black"
          style={{ width: `${box().w}px`, height: `${box().h}px` }}
          data-frame-box
          data-testid="editor-preview-box"
        >
          {/* The clock and the sound: the windows show its frames, so it is not drawn itself. */}
          <div class="invisible">
            <PreviewVideo src={props.src} editor={ed} />
          </div>
          <div ref={windowsHost} class="absolute inset-0 bg-black" data-testid="editor-preview-windows" onClick={() => void ed.togglePlay()} />
          <div class="absolute inset-0">
            <For each={active()?.windows ?? []}>
              {(w, i) => (
                <div
                  class="absolute cursor-move touch-none"
                  classList={{ "outline outline-2 outline-primary": selectedIndex() === i(), "rounded-full": w.kind === "facecam" }}
                  style={{
                    left: pct(frameOf(w, i()).x),
                    top: pct(frameOf(w, i()).y),
                    width: pct(frameOf(w, i()).w),
                    height: pct(frameOf(w, i()).h),
                  }}
                  onPointerDown={(e) => beginDrag(e, i(), null)}
                  onDblClick={() => void ed.togglePlay()}
                  data-testid="editor-window"
                  data-index={i()}
                >
                  <Show when={w.broll}>
                    {(b) => (
                      <span class="badge badge-neutral badge-sm absolute left-1 top-1 gap-1" data-testid="editor-window-broll-badge">
                        <Icon name={b().media === "image" ? "image" : "film"} class="size-3" />
                      </span>
                    )}
                  </Show>
                  <Show when={selectedIndex() === i()}>
                    <For each={corners}>
                      {(c) => (
                        <span
                          class="absolute size-3 rounded-sm border border-primary bg-base-100"
                          style={cornerStyle(c)}
                          onPointerDown={(e) => beginDrag(e, i(), c)}
                          data-testid={`editor-window-handle-${c}`}
                        />
                      )}
                    </For>
                  </Show>
                </div>
              )}
            </For>
            <Show when={selectedIndex() !== null && active()}>
              {(a) => (
                <div
                  class="absolute z-10 flex items-center justify-around rounded-box bg-base-100 shadow"
                  style={{ ...toolbarAt(frameOf(a().windows[selectedIndex()!]!, selectedIndex()!)), width: `${TOOLBAR.w}px`, height: `${TOOLBAR.h}px` }}
                  onPointerDown={(e) => e.stopPropagation()}
                  data-testid="editor-window-toolbar"
                >
                  <button type="button" class="btn btn-ghost btn-xs btn-square" title={t("editorWorkspace.preview.window.crop")} aria-label={t("editorWorkspace.preview.window.crop")} onClick={() => onWindowAction("crop", a().span.rawStart, selectedIndex()!)} data-testid="editor-window-crop">
                    <Icon name="crosshair" class="size-4" />
                  </button>
                  <button
                    type="button"
                    class="btn btn-ghost btn-xs btn-square"
                    disabled={a().windows.length <= 1}
                    title={t("editorWorkspace.preview.window.remove")}
                    aria-label={t("editorWorkspace.preview.window.remove")}
                    onClick={() => lay.removeWindow(a().span.rawStart, selectedIndex()!)}
                    data-testid="editor-window-remove"
                  >
                    <Icon name="trash" class="size-4" />
                  </button>
                  <button type="button" class="btn btn-ghost btn-xs btn-square" title={t("editorWorkspace.preview.window.addBroll")} aria-label={t("editorWorkspace.preview.window.addBroll")} onClick={() => onWindowAction("footage", a().span.rawStart, selectedIndex()!)} data-testid="editor-window-add-broll">
                    <Icon name="film" class="size-4" />
                  </button>
                  <button type="button" class="btn btn-ghost btn-xs btn-square" title={t("editorWorkspace.preview.window.addImage")} aria-label={t("editorWorkspace.preview.window.addImage")} onClick={() => onWindowAction("image", a().span.rawStart, selectedIndex()!)} data-testid="editor-window-add-image">
                    <Icon name="image" class="size-4" />
                  </button>
                </div>
              )}
            </Show>
          </div>
          {props.children?.(box)}
        </div>
      </div>
      <WindowContent editor={ed} layouts={lay} at={contentAt()} onClose={() => setContentAt(null)} />
      <BrollPicker kind={pickFor()?.kind ?? null} onClose={() => setPickFor(null)} onPicked={onPicked} />
    </div>
  );
}
