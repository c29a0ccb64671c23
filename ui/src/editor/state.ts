// One open editor: the history of documents, the view state around it
// (playhead, playing, selection) and the player that shows the document's
// cut of the preview file. Editor tools change the document only through
// `change` and the operations here, so every change is undoable and saved.
import { batch, createMemo, createSignal, type Accessor } from "solid-js";
import type { EditorDoc } from "./document";
import { amend as amendHistory, canRedo, canUndo, commit, currentDoc, loadHistory, redo as redoHistory, seal, startHistory, undo as undoHistory, type History } from "./history";
import {
  addSegments as addRanges,
  deleteSpan,
  frameInterval,
  nextBoost,
  playbackStep,
  removeRanges,
  splitSegment,
  splitSourceTime,
  splitTarget,
  stepFrameTarget,
} from "./model";
import { durationOf, sourceToTimeline, spanIndexAt, spansOf, timelineToSource, type Range, type Silence, type Span } from "./spans";

export type Selection =
  | { kind: "segment"; index: number }
  | { kind: "colorFx"; index: number }
  | { kind: "text"; index: number }
  | { kind: "caption" }
  | { kind: "music"; index: number }
  | { kind: "watermark"; index: number };

export interface EditorOptions {
  doc: EditorDoc;
  silences: readonly Silence[];
  snapWindowMs: number;
  fps: number | null | undefined;
  /**
   * How far into its file the video element plays source time 0: the
   * original stands in for the preview of a cut stretch from the stretch's start.
   */
  sourceOffsetMs?: number;
  /** After every change of the history (the autosave listens). */
  onRevision?: (h: History) => void;
  now?: () => number;
}

const sameTimes = (a: readonly Span[], b: readonly Span[]) =>
  a.length === b.length &&
  a.every((s, i) => {
    const o = b[i]!;
    return s.srcStart === o.srcStart && s.srcEnd === o.srcEnd && s.rawStart === o.rawStart && s.rawEnd === o.rawEnd && s.tlStart === o.tlStart && s.tlEnd === o.tlEnd;
  });

/** The smallest gap between presented frames that counts as a frame interval. */
const FRAME_GAP = { min: 8, max: 200 } as const;

const without = <T>(list: readonly T[], index: number) => list.filter((_, i) => i !== index);

/** The document without the selected overlay; the switch covers every kind, so a new one fails to compile until it says how it goes. */
function withoutSelected(d: EditorDoc, sel: Exclude<Selection, { kind: "segment" }>): EditorDoc {
  switch (sel.kind) {
    case "caption":
      return { ...d, caption: null };
    case "text":
      return { ...d, texts: without(d.texts, sel.index) };
    case "music":
      return { ...d, musics: without(d.musics, sel.index) };
    case "watermark":
      return { ...d, watermarks: without(d.watermarks, sel.index) };
    case "colorFx":
      return { ...d, colorFx: without(d.colorFx, sel.index) };
  }
}

export function createEditor(opts: EditorOptions) {
  const now = opts.now ?? (() => performance.now());
  const [history, setHistoryRaw] = createSignal<History>(startHistory(opts.doc));
  const doc = createMemo(() => currentDoc(history()));
  // Spans change only when the segments or snapping do.
  const segments = createMemo(() => doc().segments);
  const snapCuts = createMemo(() => doc().snapCuts);
  const spans = createMemo<Span[]>(() => spansOf(segments(), snapCuts(), opts.silences, opts.snapWindowMs));
  // The spans' places in time, kept while only their layouts or windows change
  // (camera follow fills windows): what depends on times alone is not made again.
  const spanTimes = createMemo((): Span[] => spans(), undefined, { equals: sameTimes });
  const duration = createMemo(() => durationOf(spans()));

  const [playhead, setPlayhead] = createSignal(0);
  const [playing, setPlaying] = createSignal(false);
  const [scrubbing, setScrubbing] = createSignal(false);
  const [selection, setSelection] = createSignal<Selection | null>(null);
  const [sourceSize, setSourceSize] = createSignal<{ w: number; h: number } | null>(null);
  // Asks the timeline to follow the playhead again (a jump from the transcript).
  const [followRequests, setFollowRequests] = createSignal(0);
  let restoring = false;
  const restoreHooks = new Set<() => void>();

  const setHistory = (next: History) => {
    if (next === history()) return;
    setHistoryRaw(next);
    opts.onRevision?.(next);
  };

  /** Applies a new document keeping the playhead on the same source time where it is still kept. */
  const withPlayheadKept = (apply: () => void) => {
    const src = timelineToSource(spans(), playhead());
    batch(() => {
      apply();
      setPlayhead(Math.min(sourceToTimeline(spans(), src), duration()));
    });
    player.seekTo(playhead());
  };

  const change = (next: EditorDoc, key: string | null = null) => {
    if (restoring) return;
    setHistory(commit(history(), next, key, now()));
  };

  const editSegments = (next: EditorDoc | null) => {
    if (!next) return false;
    withPlayheadKept(() => {
      change(next);
      const sel = selection();
      if (sel?.kind === "segment") setSelection(null);
    });
    return true;
  };

  const restore = (next: History) => {
    restoring = true;
    withPlayheadKept(() => {
      setHistory(next);
      setSelection(null);
    });
    restoring = false;
    for (const hook of restoreHooks) hook();
  };

  // ---- the player --------------------------------------------------------
  const player = (() => {
    let el: HTMLVideoElement | null = null;
    let raf = 0;
    let pendingSeek: number | null = null;
    let lastFrame: number | null = null;
    let lastFrameAt: number | null = null;
    let measured: number | null = null;
    let lastStep: { anchor: number; direction: number; boost: number } | null = null;
    const seekHooks = new Set<() => void>();
    const frameHooks = new Set<(srcMs: number) => void>();
    let loaded = false;
    const loadedHooks = new Set<() => void>();

    const offsetMs = opts.sourceOffsetMs ?? 0;
    const srcNow = () => (el ? el.currentTime * 1000 - offsetMs : 0);
    const toElement = (srcMs: number) => (srcMs + offsetMs) / 1000;

    const setSource = (srcMs: number) => {
      if (!el) return;
      if (el.seeking) pendingSeek = srcMs;
      else el.currentTime = toElement(srcMs);
    };

    const follow = () => {
      if (!el) return;
      const step = playbackStep(spans(), srcNow());
      if (step.kind === "end") {
        el.pause();
        setPlaying(false);
        if (!scrubbing()) setPlayhead(step.playhead);
        return;
      }
      if (step.kind === "jump") setSource(step.src);
      if (!scrubbing()) setPlayhead(step.playhead);
    };

    const tick = () => {
      raf = 0;
      if (!el || el.paused) return;
      follow();
      if (!el.paused) raf = requestAnimationFrame(tick);
    };

    const watchFrames = () => {
      const v = el as (HTMLVideoElement & { requestVideoFrameCallback?: (cb: (now: number, meta: { mediaTime: number }) => void) => number }) | null;
      if (!v?.requestVideoFrameCallback) return;
      const onFrame = (_now: number, meta: { mediaTime: number }) => {
        if (el !== v) return;
        const t = meta.mediaTime * 1000 - offsetMs;
        if (lastFrameAt !== null) {
          const gap = Math.abs(t - lastFrameAt);
          if (gap >= FRAME_GAP.min && gap <= FRAME_GAP.max && (measured === null || gap < measured)) measured = gap;
        }
        lastFrame = t;
        lastFrameAt = t;
        for (const hook of frameHooks) hook(t);
        v.requestVideoFrameCallback!(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    };

    const onMetadata = () => {
      if (el && el.videoWidth > 0 && el.videoHeight > 0) setSourceSize({ w: el.videoWidth, h: el.videoHeight });
      setPlayhead(0);
      setSource(timelineToSource(spans(), 0));
      loaded = true;
      for (const hook of [...loadedHooks]) hook();
    };

    const listeners: [string, () => void][] = [
      ["play", () => { setPlaying(true); if (!raf) raf = requestAnimationFrame(tick); }],
      ["pause", () => { setPlaying(false); follow(); }],
      ["ended", () => { setPlaying(false); follow(); }],
      ["seeked", () => {
        if (pendingSeek !== null && el) {
          const target = pendingSeek;
          pendingSeek = null;
          el.currentTime = toElement(target);
          return;
        }
        for (const hook of seekHooks) hook();
      }],
      ["loadedmetadata", onMetadata],
    ];

    return {
      attach(next: HTMLVideoElement | null) {
        if (el) for (const [name, fn] of listeners) el.removeEventListener(name, fn);
        if (raf) cancelAnimationFrame(raf);
        raf = 0;
        el = next;
        lastFrame = null;
        lastFrameAt = null;
        if (el) {
          for (const [name, fn] of listeners) el.addEventListener(name, fn);
          watchFrames();
          // An element that started loading before it was shown may know its file already.
          if (el.readyState >= 1) onMetadata();
        }
      },
      /** Stops playback and lets go of the media file. */
      release() {
        if (!el) return;
        const v = el;
        this.attach(null);
        v.pause();
        v.removeAttribute("src");
        v.load();
      },
      seekTo(tl: number) {
        setSource(timelineToSource(spans(), tl));
      },
      async play() {
        if (!el) return;
        try {
          await el.play();
        } catch {
          setPlaying(false);
        }
      },
      pause() {
        el?.pause();
      },
      isSeeking: () => el?.seeking ?? false,
      anchor: () => lastFrame ?? srcNow(),
      lastFrame: () => lastFrame,
      /** The source time the element is at. */
      now: srcNow,
      interval: () => frameInterval(measured, opts.fps),
      step(direction: 1 | -1, range?: Range) {
        if (!el || el.seeking) return;
        const anchor = lastFrame ?? srcNow();
        const boost = nextBoost(lastStep, anchor, direction);
        lastStep = { anchor, direction, boost };
        const tl = stepFrameTarget({ direction, anchor, interval: frameInterval(measured, opts.fps), boost, playhead: playhead(), spans: spans(), range });
        seek(tl);
      },
      onSeeked(hook: () => void) {
        seekHooks.add(hook);
        return () => seekHooks.delete(hook);
      },
      /**
       * Runs `go` once the preview knows its file (at once without a
       * preview), or after `maxWaitMs`. The page reads a long preview's index
       * through its own thread: work that can wait keeps out of its way meanwhile.
       */
      whenLoaded(go: () => void, maxWaitMs: number) {
        if (loaded || !el) return go();
        const once = () => {
          if (!loadedHooks.delete(once)) return;
          clearTimeout(timer);
          go();
        };
        const timer = setTimeout(once, maxWaitMs);
        loadedHooks.add(once);
      },
      onFrame(hook: (srcMs: number) => void) {
        frameHooks.add(hook);
        return () => frameHooks.delete(hook);
      },
      element: () => el,
    };
  })();

  function seek(tl: number) {
    const t = Math.min(Math.max(tl, 0), duration());
    setPlayhead(t);
    player.seekTo(t);
  }

  async function togglePlay() {
    if (playing()) {
      player.pause();
      return;
    }
    if (playhead() >= duration() - 1) seek(0);
    await player.play();
  }

  const splitPoint = createMemo(() => {
    const src = splitSourceTime(timelineToSource(spans(), playhead()), player.lastFrame());
    const span = spans()[Math.max(0, spanIndexAt(spans(), playhead()))];
    return { index: splitTarget(doc(), span, src), src };
  });

  const deletableSegment: Accessor<number | null> = () => {
    const sel = selection();
    return sel?.kind === "segment" && spans().length > 1 && sel.index < spans().length ? sel.index : null;
  };

  /** What Delete acts on: the selection, a segment only when another one remains. */
  const deletable = (): Selection | null => {
    const sel = selection();
    if (!sel) return null;
    const d = doc();
    switch (sel.kind) {
      case "segment":
        return deletableSegment() !== null ? sel : null;
      case "caption":
        return d.caption ? sel : null;
      case "text":
        return d.texts[sel.index] ? sel : null;
      case "music":
        return d.musics[sel.index] ? sel : null;
      case "watermark":
        return d.watermarks[sel.index] ? sel : null;
      case "colorFx":
        return d.colorFx[sel.index] ? sel : null;
    }
  };

  function deleteSelection() {
    const sel = deletable();
    if (!sel) return;
    const d = doc();
    if (sel.kind === "segment") {
      editSegments(deleteSpan(d, spans(), sel.index));
      return;
    }
    change(withoutSelected(d, sel));
    setSelection(null);
  }

  return {
    history,
    doc,
    deletable,
    deleteSelection,
    spans,
    /** The spans for their times only: their layouts and windows may be older than `spans`. */
    spanTimes,
    duration,
    playhead,
    playing,
    scrubbing,
    setScrubbing,
    selection,
    select: setSelection,
    followRequests,
    followPlayhead: () => setFollowRequests((n) => n + 1),
    sourceSize,
    player,
    seek,
    togglePlay,
    stepFrame: (direction: 1 | -1, range?: Range) => player.step(direction, range),
    change,
    amend(next: EditorDoc) {
      setHistory(amendHistory(history(), next));
    },
    sealHistory() {
      setHistory(seal(history()));
    },
    canUndo: () => canUndo(history()),
    canRedo: () => canRedo(history()),
    undo() {
      if (canUndo(history())) restore(undoHistory(history()));
    },
    redo() {
      if (canRedo(history())) restore(redoHistory(history()));
    },
    /** Hooks run after every undo, redo and load. */
    onRestore(hook: () => void) {
      restoreHooks.add(hook);
      return () => restoreHooks.delete(hook);
    },
    /** A new baseline (continuing a stored draft). */
    load(next: EditorDoc) {
      restore(loadHistory(history(), next));
    },
    addSegments: (ranges: readonly Range[]) => editSegments(addRanges(doc(), ranges)),
    removeRange: (range: Range) => editSegments(removeRanges(doc(), [range])),
    canSplit: () => splitPoint().index >= 0,
    splitAtPlayhead() {
      const { index, src } = splitPoint();
      if (index >= 0) editSegments(splitSegment(doc(), index, src));
    },
    deletableSegment,
    deleteSegment: (i: number) => editSegments(deleteSpan(doc(), spans(), i)),
    setSnapCuts(on: boolean) {
      if (on !== doc().snapCuts) withPlayheadKept(() => change({ ...doc(), snapCuts: on }));
    },
  };
}

export type Editor = ReturnType<typeof createEditor>;
