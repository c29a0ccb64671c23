// The layouts of an open editor: the windows each segment shows (its own, or
// its layout's presets while it has none), the operations that change them,
// automatic camera follow of untouched preset windows, and the face analysis
// that new parts of the source need before they can be followed.
import { batch, createEffect, createSignal, on, onCleanup } from "solid-js";
import { invoke as bridgeInvoke, listen as bridgeListen, type Unlisten } from "../../bridge";
import { plainError, type ErrorPayload } from "../../lib/errors";
import { frameSize, presetWindows, type Size } from "../../export/layouts";
import type { EditorDoc, EditorSegment, EditorWindow, Keyframe, Layout, View } from "../document";
import type { Range, Span } from "../spans";
import type { Editor } from "../state";
import { defaultWindow, presetIntents, splitForNew, windowAspect } from "./geometry";

export const ANALYSIS_EVENT = "editor-analysis://progress";
/** Follow requests in flight at once while a clip's segments are planned: the rest of the browser's connections stay free. */
const PLANS_IN_FLIGHT = 3;
/** Planning waits this long at most for the preview to read its file. */
const PREVIEW_WAIT_MS = 4000;

export interface AnalysisProgress {
  video_id: string;
  stage: "shots" | "faces" | "active_speaker";
  fraction: number;
  status: string;
  error: string | null;
}

interface BackendView {
  cx: number;
  cy: number;
  zoom: number;
  aspect?: number | null;
}
interface BackendKey {
  t_ms: number;
  view: BackendView;
  ease: Keyframe["ease"];
}
export interface WindowFollow {
  index: number;
  person_id: number | null;
  keys: BackendKey[];
}
/** The cameras of one shot: the preset's windows, or one window over the whole frame on the shot's one person. */
export interface ShotFollows {
  start_ms: number;
  end_ms: number;
  whole_frame: boolean;
  follows: WindowFollow[];
}
export interface FollowResult {
  person_id: number | null;
  keys: BackendKey[];
}

export interface LayoutsOptions {
  videoId: string;
  /** The source's picture size as the library knows it (before the preview's metadata). */
  knownSource: Size | null;
  invoke?: <T>(name: string, args: Record<string, unknown>) => Promise<T>;
  listen?: <T>(event: string, handler: (payload: T) => void) => Promise<Unlisten>;
}

export const toView = (v: BackendView): View => ({ cx: v.cx, cy: v.cy, zoom: v.zoom, aspect: v.aspect ?? null });
export const toKeys = (keys: readonly BackendKey[]): Keyframe[] => keys.map((k) => ({ t: k.t_ms, view: toView(k.view), ease: k.ease }));

/** A source range in whole milliseconds that covers the span. */
export const spanRange = (s: { srcStart: number; srcEnd: number }) => ({ start_ms: Math.floor(s.srcStart), end_ms: Math.ceil(s.srcEnd) });

/**
 * The ranges of `next` that `done` does not cover yet; a piece left by a cut
 * that is a millisecond or less is dropped. Each range only meets the done
 * ranges that overlap it (a clip opens with hundreds of each).
 */
export function uncovered(next: readonly Range[], done: readonly Range[]): Range[] {
  const sorted = [...done].sort((a, b) => a.start - b.start);
  // The furthest end up to each done range: the first that can reach a range is found by halving.
  const reach: number[] = [];
  for (const d of sorted) reach.push(Math.max(reach.at(-1) ?? -Infinity, d.end));
  const out: Range[] = [];
  for (const r of next) {
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (reach[mid]! > r.start) hi = mid;
      else lo = mid + 1;
    }
    const pieces: Range[] = [];
    let from = r.start;
    let cut = false;
    for (let i = lo; i < sorted.length && sorted[i]!.start < r.end; i++) {
      const d = sorted[i]!;
      if (d.end <= from) continue;
      cut = true;
      if (d.start > from) pieces.push({ start: from, end: d.start });
      from = Math.max(from, d.end);
    }
    if (!cut) {
      out.push(r);
      continue;
    }
    if (from < r.end) pieces.push({ start: from, end: r.end });
    out.push(...pieces.filter((p) => p.end - p.start > 1));
  }
  return out;
}

/** The windows with each returned window's keys, start view and person. */
function followed(windows: readonly EditorWindow[], follows: readonly WindowFollow[]): EditorWindow[] {
  return windows.map((w, i) => {
    const f = follows.find((r) => r.index === i);
    if (!f || f.keys.length === 0) return w;
    const keys = toKeys(f.keys);
    return { ...w, src: keys[0]!.view, keys, follows: f.person_id ?? ("speaker" as const) };
  });
}

/**
 * The segment as the shots frame it: one segment per shot, cut where the
 * camera cuts, the layout kept and a shot of one person on one whole-frame
 * window. The first and last piece keep the segment's own edges.
 */
export function framedByShots(seg: EditorSegment, windows: readonly EditorWindow[], shots: readonly ShotFollows[]): EditorSegment[] {
  const inner = shots.slice(1).filter((s) => s.start_ms > seg.start_ms && s.start_ms < seg.end_ms);
  if (inner.length === 0) return [{ ...seg, windows: followed(windows, shots[0]?.follows ?? []) }];
  const bounds = [seg.start_ms, ...inner.map((s) => s.start_ms), seg.end_ms];
  const pieces = [shots[0]!, ...inner];
  return pieces.map((shot, i) => ({
    start_ms: bounds[i]!,
    end_ms: bounds[i + 1]!,
    layout: seg.layout,
    windows: shot.whole_frame ? followed([defaultWindow()], shot.follows) : followed(windows, shot.follows),
  }));
}

const replaceSegment = (doc: EditorDoc, rawStart: number, next: (s: EditorSegment) => EditorSegment): EditorDoc => ({
  ...doc,
  segments: doc.segments.map((s) => (s.start_ms === rawStart ? next(s) : s)),
});

export function createLayouts(ed: Editor, opts: LayoutsOptions) {
  const call = opts.invoke ?? bridgeInvoke;
  const subscribe = opts.listen ?? bridgeListen;
  const source = (): Size | null => ed.sourceSize() ?? opts.knownSource;
  const out = (): Size => frameSize(ed.doc().ratio, source());
  /** Windows the layout made (and follow filled), by segment raw start: automatic follow may still replace them. */
  let remembered = new Map<number, EditorWindow[]>();
  let disposed = false;
  const planned = new WeakSet<EditorSegment>();
  /** The source range each segment's follow was last asked for, by raw start. */
  const plannedRanges = new Map<number, { start_ms: number; end_ms: number }>();
  /** A followed segment that reaches past what its follow was planned over is planned again. */
  const outgrewPlan = (rawStart: number, r: { start_ms: number; end_ms: number }) => {
    const p = plannedRanges.get(rawStart);
    return !p || r.start_ms < p.start_ms || r.end_ms > p.end_ms;
  };

  const [selected, setSelected] = createSignal<{ rawStart: number; index: number } | null>(null);
  const [analysis, setAnalysis] = createSignal<{ stage: AnalysisProgress["stage"]; fraction: number } | null>(null);
  const [analysisError, setAnalysisError] = createSignal<ErrorPayload | null>(null);
  const [planningFresh, setPlanningFresh] = createSignal(false);
  let analysed: Range[] = ed.spans().map((s) => ({ start: s.srcStart, end: s.srcEnd }));
  let runStarted = false;

  // Preset windows are made once per layout, frame and source, so that the
  // same untouched segment always shows the same window objects.
  const presets = new Map<string, EditorWindow[]>();
  const presetsOf = (layout: Layout): EditorWindow[] => {
    const o = out();
    const src = source();
    const key = `${layout}|${o.w}x${o.h}|${src ? `${src.w}x${src.h}` : "-"}`;
    let windows = presets.get(key);
    if (!windows) presets.set(key, (windows = presetWindows(layout, o, src)));
    return windows;
  };
  const windowsOf = (seg: Pick<EditorSegment, "layout" | "windows">): EditorWindow[] => seg.windows ?? presetsOf(seg.layout);
  const segmentAt = (rawStart: number) => ed.doc().segments.find((s) => s.start_ms === rawStart);
  const spanOf = (rawStart: number) => ed.spans().find((s) => s.rawStart === rawStart);
  /** Untouched by the user: preset windows, or the ones follow last filled. */
  const untouched = (seg: EditorSegment) => seg.windows === null || remembered.get(seg.start_ms) === seg.windows;

  ed.onRestore(() => {
    remembered = new Map();
    setSelected(null);
  });

  // A long clip's follow replies come by the hundred, and each one taken into
  // the document alone would make everything that depends on the document
  // again. They wait until the requests in flight have all answered (or a
  // quarter second has passed) and go in together, each still only if its
  // segment is as it was planned.
  let inFlight = 0;
  let waiting = new Map<number, { layout: Layout; was: EditorWindow[] | null; out: { w: number; h: number }; range: { start_ms: number; end_ms: number }; next: EditorSegment[] }>();
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  function flushFollows(): void {
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushTimer = null;
    const replies = waiting;
    waiting = new Map();
    if (disposed || replies.size === 0 || !ed.doc().faceTracking) return;
    let doc = ed.doc();
    let changed = false;
    for (const [rawStart, r] of replies) {
      const now = doc.segments.find((s) => s.start_ms === rawStart);
      if (!now || now.layout !== r.layout || now.windows !== r.was || out().w !== r.out.w || out().h !== r.out.h) continue;
      // Each piece was planned over its own shot, the outer edges over the segment's range.
      r.next.forEach((piece, i) => {
        remembered.set(piece.start_ms, piece.windows!);
        plannedRanges.set(piece.start_ms, {
          start_ms: i === 0 ? r.range.start_ms : piece.start_ms,
          end_ms: i === r.next.length - 1 ? r.range.end_ms : piece.end_ms,
        });
      });
      doc = { ...doc, segments: doc.segments.flatMap((s) => (s.start_ms === rawStart ? r.next : [s])) };
      changed = true;
    }
    if (changed) ed.amend(doc);
  }
  const answered = () => {
    if (queued.size > 0) return pump();
    if (inFlight === 0) flushFollows();
    else if (waiting.size > 0 && flushTimer === null) flushTimer = setTimeout(flushFollows, 250);
  };

  async function planSegment(rawStart: number): Promise<void> {
    const doc = ed.doc();
    const seg = segmentAt(rawStart);
    const span = spanOf(rawStart);
    const src = source();
    if (disposed || !doc.faceTracking || !seg || !span || !src || !untouched(seg)) return;
    planned.add(seg);
    const windows = windowsOf(seg);
    const range = spanRange(span);
    plannedRanges.set(rawStart, range);
    const o = out();
    let reply: ShotFollows[];
    inFlight++;
    try {
      reply = await call<ShotFollows[]>("plan_preset_follows", {
        videoId: opts.videoId,
        range,
        frames: windows.map((w) => w.frame),
        intents: seg.windows === null ? presetIntents(seg.layout) : windows.map((_, i) => presetIntents(seg.layout)[i] ?? "subject"),
        out: [o.w, o.h],
        dims: [src.w, src.h],
      });
    } catch {
      inFlight--;
      return answered();
    }
    inFlight--;
    const now = segmentAt(rawStart);
    // Dropped when the user (or an undo) changed the segment's windows meanwhile, or the editor closed.
    if (disposed || !now || now.layout !== seg.layout || now.windows !== seg.windows || !ed.doc().faceTracking) return answered();
    if (out().w !== o.w || out().h !== o.h) return answered();
    const nowSpan = spanOf(rawStart);
    if (!nowSpan) return answered();
    const nowRange = spanRange(nowSpan);
    if (nowRange.start_ms !== range.start_ms || nowRange.end_ms !== range.end_ms) {
      void planSegment(rawStart);
      return answered();
    }
    waiting.set(rawStart, { layout: seg.layout, was: seg.windows, out: o, range, next: framedByShots(now, windows, reply) });
    answered();
  }

  // Opening a long clip plans every segment. The requests wait for the
  // preview to know its file (they would otherwise take the connections its
  // reading needs) and go out a few at a time after a frame, so they never
  // hold the page.
  const queued = new Set<number>();
  let pumping = false;
  const pump = () => {
    if (pumping || inFlight >= PLANS_IN_FLIGHT) return;
    pumping = true;
    ed.player.whenLoaded(() =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          pumping = false;
          if (disposed) return;
          const slice = [...queued].slice(0, Math.max(0, PLANS_IN_FLIGHT - inFlight));
          for (const rawStart of slice) queued.delete(rawStart);
          for (const rawStart of slice) void planSegment(rawStart);
          // Segments that needed no request leave nothing to answer: what came back goes in now.
          if (queued.size > 0) pump();
          else answered();
        }),
      ),
      PREVIEW_WAIT_MS,
    );
  };
  const planLater = (rawStart: number) => {
    queued.add(rawStart);
    pump();
  };
  const planAll = () => {
    for (const seg of ed.doc().segments) planLater(seg.start_ms);
  };

  // ---- face analysis -----------------------------------------------------
  let unlisten: Unlisten | null = null;
  const listening = subscribe<AnalysisProgress>(ANALYSIS_EVENT, (p) => {
    if (disposed || p.video_id !== opts.videoId || !analysis()) return;
    if (p.status === "running") setAnalysis({ stage: p.stage, fraction: p.fraction });
    else if (p.status === "completed") {
      runStarted = false;
      setAnalysis(null);
      planAll();
    } else {
      runStarted = false;
      setAnalysis(null);
      setAnalysisError(p.error ? { message: p.error, support: true } : plainError("editor.analysis.failed"));
    }
  })
    .then((stop) => {
      if (disposed) stop();
      else unlisten = stop;
    })
    .catch(() => {});

  /** Shows the overlay at once (so nothing plans follow meanwhile), then asks the backend. */
  function analyse(): void {
    if (analysis() || disposed) return;
    const spans = ed.spans();
    const segments = spans.map((s) => ({ start_ms: Math.round(s.srcStart), end_ms: Math.round(s.srcEnd) }));
    ed.player.pause();
    batch(() => {
      setAnalysisError(null);
      setAnalysis({ stage: "shots", fraction: 0 });
    });
    void (async () => {
      await listening;
      try {
        await call("run_editor_analysis", { videoId: opts.videoId, segments });
        runStarted = true;
        analysed = [...analysed, ...spans.map((s) => ({ start: s.srcStart, end: s.srcEnd }))];
      } catch {
        setAnalysis(null);
        if (!disposed) setAnalysisError(plainError("editor.analysis.startFailed"));
      }
    })();
  }

  // New parts of the source (ranges added, cuts snapped) are analysed while face tracking is on;
  // untouched segments whose presets were (re)built are followed.
  createEffect(
    on([() => ed.spans(), () => ed.doc().faceTracking], ([spans, tracking]) => {
      if (!tracking || analysis()) return;
      const fresh = uncovered(spans.map((s: Span) => ({ start: s.srcStart, end: s.srcEnd })), analysed);
      if (fresh.length > 0) return analyse();
      for (const seg of ed.doc().segments) {
        if (seg.windows === null) {
          if (!planned.has(seg)) planLater(seg.start_ms);
          continue;
        }
        // Followed windows of a segment that grew (words brought back) follow over its new range.
        const span = spans.find((s: Span) => s.rawStart === seg.start_ms);
        if (span && remembered.get(seg.start_ms) === seg.windows && outgrewPlan(seg.start_ms, spanRange(span))) planLater(seg.start_ms);
      }
    }),
  );

  onCleanup(() => {
    disposed = true;
    if (flushTimer !== null) clearTimeout(flushTimer);
    unlisten?.();
    // Leaving the editor stops the analysis it started.
    if (runStarted || analysis()) void call("cancel_pipeline", { jobId: `editor-analysis:${opts.videoId}` }).catch(() => {});
  });

  // ---- operations ----------------------------------------------------------
  const api = {
    videoId: opts.videoId,
    source,
    out,
    windowsOf,
    selected,
    select: setSelected,
    analysis,
    analysing: () => analysis() !== null,
    analysisError,
    dismissAnalysisError: () => setAnalysisError(null),
    planningFresh,
    /** The span under the playhead. */
    activeSpan(): Span | undefined {
      const spans = ed.spans();
      const t = ed.playhead();
      let found = spans[0];
      for (const s of spans) if (s.tlStart <= t) found = s;
      return found;
    },
    setSegmentLayout(rawStart: number, layout: Layout) {
      const seg = segmentAt(rawStart);
      if (!seg || seg.layout === layout) return;
      remembered.delete(rawStart);
      ed.change(replaceSegment(ed.doc(), rawStart, (s) => ({ ...s, layout, windows: null })));
    },
    /** The segment's windows as the user shaped them: the layout turns "Custom" and follow leaves them alone. */
    setSegmentWindows(rawStart: number, windows: EditorWindow[]) {
      remembered.delete(rawStart);
      ed.change(replaceSegment(ed.doc(), rawStart, (s) => ({ ...s, layout: "Custom", windows })));
    },
    /** One window's content replaced; the layout stays as it is. */
    setWindow(rawStart: number, index: number, next: EditorWindow) {
      const seg = segmentAt(rawStart);
      if (!seg) return;
      const windows = windowsOf(seg).map((w, i) => (i === index ? next : w));
      remembered.delete(rawStart);
      ed.change(replaceSegment(ed.doc(), rawStart, (s) => ({ ...s, windows })));
    },
    setRatio(ratio: string) {
      const doc = ed.doc();
      if (ratio === doc.ratio) return;
      remembered = new Map();
      ed.change({ ...doc, ratio, segments: doc.segments.map((s) => ({ ...s, layout: "Fit" as const, windows: null })) });
    },
    setFaceTracking(on: boolean) {
      const doc = ed.doc();
      if (on === doc.faceTracking) return;
      batch(() => {
        ed.change({ ...doc, faceTracking: on });
        if (on) analyse();
      });
    },
    /** Follow planned again for every segment whose windows are still the layout's. */
    applyAllPresetFollows: planAll,
    canAddWindow(rawStart: number): boolean {
      const seg = segmentAt(rawStart);
      return !!seg && !planningFresh() && splitForNew(windowsOf(seg), out()) !== null;
    },
    async addWindow(rawStart: number): Promise<void> {
      const seg = segmentAt(rawStart);
      if (!seg || planningFresh()) return;
      const next = splitForNew(windowsOf(seg), out());
      if (!next) return;
      const span = spanOf(rawStart);
      const src = source();
      if (ed.doc().faceTracking && span && src) {
        const added = next[next.length - 1]!;
        const taken = next.flatMap((w) => (typeof w.follows === "number" ? [w.follows] : []));
        setPlanningFresh(true);
        try {
          const r = await call<FollowResult>("plan_follow", {
            videoId: opts.videoId,
            range: spanRange(span),
            aspectPx: windowAspect(added, out()),
            dims: [src.w, src.h],
            target: { kind: "fresh", taken },
          });
          if (r.keys.length > 0 && r.person_id !== null) {
            const keys = toKeys(r.keys);
            next[next.length - 1] = { ...added, src: keys[0]!.view, keys, follows: r.person_id };
          }
        } catch {
          // The new window stays static.
        } finally {
          setPlanningFresh(false);
        }
        if (disposed || segmentAt(rawStart) !== seg) return;
      }
      api.setSegmentWindows(rawStart, next);
      const s = spanOf(rawStart);
      if (s && (ed.playhead() < s.tlStart || ed.playhead() >= s.tlEnd)) ed.seek(s.tlStart);
    },
    removeWindow(rawStart: number, index: number) {
      const seg = segmentAt(rawStart);
      if (!seg) return;
      const windows = windowsOf(seg);
      if (windows.length <= 1) return;
      setSelected(null);
      api.setSegmentWindows(rawStart, windows.filter((_, i) => i !== index));
    },
    defaultWindow,
  };
  return api;
}

export type Layouts = ReturnType<typeof createLayouts>;

const registry = new WeakMap<Editor, Layouts>();
/** The layouts of an open editor, for the preview's layers and tools. */
export const layoutsOf = (ed: Editor): Layouts | undefined => registry.get(ed);
export function registerLayouts(ed: Editor, layouts: Layouts): void {
  registry.set(ed, layouts);
  onCleanup(() => registry.delete(ed));
}
