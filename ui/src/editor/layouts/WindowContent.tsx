// The window content editor: which part of the picture one window of one
// segment shows, static or along keyframes, and the B-roll that covers it for
// part of the segment. Everything stays in the dialog until Apply, which
// replaces the window in one step.
import { batch, createEffect, createMemo, createResource, createSignal, For, Index, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { followPointer } from "../../lib/pointer";
import { invoke } from "../../bridge";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { EASES, type Broll, type Ease, type EditorWindow, type Keyframe, type View } from "../document";
import { sourceToTimeline, timelineToSource, type Span } from "../spans";
import type { Editor } from "../state";
import { positionText } from "../model";
import { BUTTON_ZOOM, clampScroll, effectiveZoom, fitZoom, followScroll, rulerTicks, SNAP_PX, WHEEL_ZOOM_IN, WHEEL_ZOOM_OUT, zoomAround } from "../timeline";
import {
  applyView,
  BAND_START_PX,
  boxAt,
  commonEase,
  cutFill,
  cutKeys,
  deleteGroups,
  dragFill,
  edgeScrollStep,
  editTime,
  groupsInBand,
  groupsOf,
  LANE_MAX_ZOOM,
  laneStepSeconds,
  laneTickLabel,
  moveGroups,
  setEase,
  toDynamic,
  toStatic,
  type FaceTrack,
  type Target,
} from "./content";
import { spanRange, toKeys, type FollowResult, type Layouts } from "./controller";
import { cropRect, DEFAULT_VIEW, normaliseView, viewAt, windowAspect } from "./geometry";
import { createMediaCache } from "./media";

export interface WindowContentProps {
  editor: Editor;
  layouts: Layouts;
  /** The window: its segment's raw start and its index. */
  at: { rawStart: number; index: number; fill?: Broll } | null;
  onClose: () => void;
}

const ASPECTS = [
  ["window", null],
  ["1:1", 1],
  ["4:5", 0.8],
  ["9:16", 0.5625],
  ["16:9", 1.7778],
] as const;
const EASE_KEYS: Record<Ease, string> = {
  none: "editor.windowContent.ease.none",
  linear: "editor.windowContent.ease.linear",
  "ease-in": "editor.windowContent.ease.easeIn",
  "ease-out": "editor.windowContent.ease.easeOut",
  "ease-in-out": "editor.windowContent.ease.easeInOut",
};
const CANVAS = { w: 560, h: 315 } as const;
/** The keyframe lane: its ruler and track heights, and how far the ease bar keeps from its ends. */
const LANE = { ruler: 20, track: 48 } as const;
const EASE_BAR_INSET_PX = 72;
/** How long after the lane scrolled itself a scroll event is not the user's. */
const SELF_SCROLL_MS = 150;
const HANDLE_PX = 8;
const DRAG_PX = 3;

interface Content {
  src: View;
  keys: Keyframe[] | null;
  follows: EditorWindow["follows"];
  broll: Broll | null;
}

export function WindowContent(props: WindowContentProps): JSX.Element {
  return (
    <Modal open={props.at !== null} onClose={props.onClose} boxClass="max-w-3xl">
      <Show when={props.at} keyed>
        {(at) => <ContentEditor {...props} at={at} />}
      </Show>
    </Modal>
  );
}

function ContentEditor(props: WindowContentProps & { at: NonNullable<WindowContentProps["at"]> }): JSX.Element {
  const ed = props.editor;
  const lay = props.layouts;
  const span = ed.spans().find((s) => s.rawStart === props.at.rawStart) as Span;
  const seg = ed.doc().segments.find((s) => s.start_ms === props.at.rawStart)!;
  const win = lay.windowsOf(seg)[props.at.index]!;
  const range = { start: span.srcStart, end: span.srcEnd };
  const picture = lay.source() ?? { w: 16, h: 9 };
  const aspect = windowAspect(win, lay.out());
  const opening = props.at.fill ?? win.broll;
  const [content, setContent] = createSignal<Content>({
    src: win.src,
    keys: cutKeys(win.src, win.keys, range),
    follows: win.follows,
    broll: opening ? cutFill(opening, range) : null,
  });
  const [selected, setSelected] = createSignal<ReadonlySet<number>>(new Set());
  const [person, setPerson] = createSignal<number | null>(null);
  const [following, setFollowing] = createSignal(false);
  const [dragView, setDragView] = createSignal<View | null>(null);

  /** The playhead's source time, inside the segment. */
  const now = () => {
    const tl = Math.min(Math.max(ed.playhead(), span.tlStart), span.tlEnd);
    return Math.min(Math.max(timelineToSource(ed.spans(), tl), range.start), range.end);
  };
  const onFill = () => {
    const b = content().broll;
    return !!b && now() >= b.start && now() < b.end;
  };
  const targetRange = () => (onFill() ? { start: content().broll!.start, end: content().broll!.end } : range);
  const target = (): Target => (onFill() ? { src: content().broll!.view, keys: content().broll!.keys } : { src: content().src, keys: content().keys });
  const targetPicture = () => (onFill() ? content().broll!.dims : picture);
  const shownView = () => dragView() ?? viewAt(target().src, target().keys, now());
  // The keyframe selection belongs to one target.
  let lastTarget = onFill();
  const groups = createMemo(() => {
    if (onFill() !== lastTarget) {
      lastTarget = onFill();
      setSelected(new Set<number>());
    }
    return groupsOf(target().keys);
  });

  const setTarget = (next: Target) =>
    setContent((c) =>
      onFill() ? { ...c, broll: { ...c.broll!, view: next.src, keys: next.keys } } : { ...c, src: next.src, keys: next.keys, follows: null },
    );

  /** A view set at time t on the target (manual edits of the window detach following). */
  const edit = (v: View, t: number) => {
    const norm = normaliseView(v, targetPicture(), aspect);
    const sel = groups().filter((_, i) => selected().has(i));
    setTarget(applyView(target(), norm, editTime(t, ed.player.lastFrame(), targetRange()), sel, now()));
  };

  const seekSource = (src: number) => ed.seek(sourceToTimeline(ed.spans(), Math.min(Math.max(src, range.start), range.end - 1)));

  // ---- the picture ---------------------------------------------------------
  let canvas!: HTMLCanvasElement;
  const media = createMediaCache(() => {});
  const fit = () => {
    const p = targetPicture();
    const s = Math.min(CANVAS.w / p.w, CANVAS.h / p.h);
    return { s, x: (CANVAS.w - p.w * s) / 2, y: (CANVAS.h - p.h * s) / 2 };
  };
  const [faces] = createResource(
    () => (ed.doc().faceTracking ? props.at.rawStart : null),
    () => invoke<FaceTrack[]>("get_faces_range", { videoId: lay.videoId, startMs: Math.floor(range.start), endMs: Math.ceil(range.end) }).catch(() => [] as FaceTrack[]),
  );
  const boxes = () => (onFill() ? [] : (faces() ?? []).flatMap((track) => {
    const b = boxAt(track, now());
    return b ? [{ id: track.person_id, b }] : [];
  }));

  let raf = 0;
  const paint = () => {
    raf = requestAnimationFrame(paint);
    const g = canvas.getContext("2d");
    if (!g) return;
    const f = fit();
    const p = targetPicture();
    g.fillStyle = "#000";
    g.fillRect(0, 0, CANVAS.w, CANVAS.h);
    const b = content().broll;
    const source = onFill() ? media.picture(b!)?.source : ed.player.element();
    media.sync(onFill() && b ? [b] : [], now(), ed.playing(), performance.now());
    if (source) {
      try {
        g.drawImage(source, f.x, f.y, p.w * f.s, p.h * f.s);
      } catch {
        // Not ready yet.
      }
    }
    const r = cropRect(shownView(), p, aspect);
    g.fillStyle = "rgba(0,0,0,0.55)";
    g.beginPath();
    g.rect(f.x, f.y, p.w * f.s, p.h * f.s);
    g.rect(f.x + r.x * f.s, f.y + r.y * f.s, r.w * f.s, r.h * f.s);
    g.fill("evenodd");
    g.strokeStyle = "#fff";
    g.lineWidth = 2;
    g.strokeRect(f.x + r.x * f.s, f.y + r.y * f.s, r.w * f.s, r.h * f.s);
    for (const { id, b: box } of boxes()) {
      g.strokeStyle = person() === id ? "#22c55e" : "#facc15";
      g.strokeRect(f.x + box.x * p.w * f.s, f.y + box.y * p.h * f.s, box.w * p.w * f.s, box.h * p.h * f.s);
    }
  };
  onMount(() => (raf = requestAnimationFrame(paint)));
  onCleanup(() => {
    cancelAnimationFrame(raf);
    media.release();
  });

  /** Crop gestures: move inside, scale from a corner, reshape from an edge. */
  const onCropDown = (e: PointerEvent) => {
    const f = fit();
    const p = targetPicture();
    const rect = canvas.getBoundingClientRect();
    const px = (e.clientX - rect.left) * (CANVAS.w / rect.width);
    const py = (e.clientY - rect.top) * (CANVAS.h / rect.height);
    const start = shownView();
    const r = cropRect(start, p, aspect);
    const L = f.x + r.x * f.s;
    const T = f.y + r.y * f.s;
    const R = L + r.w * f.s;
    const B = T + r.h * f.s;
    const near = (a: number, b: number) => Math.abs(a - b) <= HANDLE_PX;
    const corner = (near(px, L) || near(px, R)) && (near(py, T) || near(py, B));
    const edgeX = !corner && (near(px, L) || near(px, R)) && py > T && py < B;
    const edgeY = !corner && (near(py, T) || near(py, B)) && px > L && px < R;
    const inside = px > L && px < R && py > T && py < B;
    const hit = boxes().find(({ b }) => {
      const x = f.x + b.x * p.w * f.s;
      const y = f.y + b.y * p.h * f.s;
      return px >= x && px <= x + b.w * p.w * f.s && py >= y && py <= y + b.h * p.h * f.s;
    });
    if (!corner && !edgeX && !edgeY && !inside) {
      if (hit) setPerson((cur) => (cur === hit.id ? null : hit.id));
      return;
    }
    e.preventDefault();
    const t0 = now();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const scale = (rect.width / CANVAS.w) * f.s;
    const base = cropRect({ ...start, zoom: 1 }, p, aspect);
    const a0 = r.w / r.h;
    let moved = false;
    const move = (ev: PointerEvent) => {
      const dx = (ev.clientX - x0) / scale;
      const dy = (ev.clientY - y0) / scale;
      if (Math.abs(ev.clientX - x0) + Math.abs(ev.clientY - y0) > 4) moved = true;
      if (corner) {
        // Scale keeping the aspect around the opposite corner.
        const right = near(px, R);
        const w = Math.min(Math.max(r.w + (right ? dx : -dx), base.w / 8), base.w);
        const h = w / a0;
        const x = right ? r.x : r.x + r.w - w;
        const bottom = near(py, B);
        const y = bottom ? r.y : r.y + r.h - h;
        setDragView({ ...start, zoom: base.w / w, cx: (x + w / 2) / p.w, cy: (y + h / 2) / p.h });
      } else if (edgeX || edgeY) {
        const right = near(px, R);
        const bottom = near(py, B);
        let { x, y, w, h } = r;
        if (edgeX) {
          const nw = Math.max(8, w + (right ? dx : -dx));
          if (!right) x = x + w - nw;
          w = nw;
        } else {
          const nh = Math.max(8, h + (bottom ? dy : -dy));
          if (!bottom) y = y + h - nh;
          h = nh;
        }
        const src = p.w / p.h;
        const a = Math.min(Math.max(w / h, src / 8), src * 8);
        const full = cropRect({ cx: 0.5, cy: 0.5, zoom: 1, aspect: a }, p, a);
        setDragView({ cx: (x + w / 2) / p.w, cy: (y + h / 2) / p.h, zoom: full.w / w, aspect: a });
      } else {
        setDragView({ ...start, cx: start.cx + dx / p.w, cy: start.cy + dy / p.h });
      }
    };
    const up = () => {
      const v = dragView();
      setDragView(null);
      if (!moved && hit) setPerson((cur) => (cur === hit.id ? null : hit.id));
      else if (v) edit(v, t0);
    };
    followPointer({ move, end: up });
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const v = shownView();
    edit({ ...v, zoom: v.zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1) }, now());
  };

  // ---- the keyframe lane ---------------------------------------------------
  // The segment from start to end, zoomable from fitting the lane up to
  // 1000 px/s, scrolled by hand or following the playhead.
  const lengthMs = Math.max(1, range.end - range.start);
  let lane: HTMLDivElement | undefined;
  const [laneWidth, setLaneWidth] = createSignal<number>(CANVAS.w);
  const [laneStored, setLaneStored] = createSignal(0);
  const [laneScroll, setLaneScroll] = createSignal(0);
  const [laneFollow, setLaneFollow] = createSignal(true);
  const [band, setBand] = createSignal<{ a: number; b: number } | null>(null);
  const [barSelected, setBarSelected] = createSignal(false);
  const [easeMenu, setEaseMenu] = createSignal(false);
  let laneSelfUntil = 0;
  let laneObserver: ResizeObserver | undefined;
  onCleanup(() => laneObserver?.disconnect());
  const laneRef = (el: HTMLDivElement) => {
    lane = el;
    laneObserver?.disconnect();
    laneObserver = new ResizeObserver(() => setLaneWidth(Math.max(1, el.clientWidth)));
    laneObserver.observe(el);
    // A lane shown again starts where the view was.
    queueMicrotask(() => (el.scrollLeft = laneScroll()));
  };
  const laneFit = () => fitZoom(laneWidth(), lengthMs);
  const laneZoom = () => effectiveZoom(laneStored(), laneFit(), LANE_MAX_ZOOM);
  const laneContentPx = () => Math.max(laneWidth(), (lengthMs / 1000) * laneZoom());
  /** A source time's place on the lane's content, in pixels. */
  const xOf = (src: number) => ((src - range.start) / 1000) * laneZoom();
  const contentX = (clientX: number) => (lane ? clientX - lane.getBoundingClientRect().left + lane.scrollLeft : 0);
  const srcAt = (clientX: number) => range.start + (contentX(clientX) / laneZoom()) * 1000;
  const msPerPx = () => 1000 / laneZoom();

  const scrollLaneTo = (px: number) => {
    const next = clampScroll(px, lengthMs, laneZoom(), laneWidth());
    laneSelfUntil = performance.now() + SELF_SCROLL_MS;
    setLaneScroll(next);
    if (lane && Math.abs(lane.scrollLeft - next) > 0.5) lane.scrollLeft = next;
  };
  const onLaneScroll = () => {
    if (!lane) return;
    const left = lane.scrollLeft;
    if (Math.abs(left - laneScroll()) < 0.5) return;
    if (performance.now() > laneSelfUntil) setLaneFollow(false);
    setLaneScroll(left);
  };
  createEffect(on(laneZoom, () => (laneSelfUntil = performance.now() + SELF_SCROLL_MS), { defer: true }));
  createEffect(() => {
    if (!laneFollow()) return;
    const to = followScroll(now() - range.start, laneZoom(), laneScroll(), laneWidth(), ed.playing());
    if (to !== null) scrollLaneTo(to);
  });

  const zoomLane = (factor: number, anchorPx: number) => {
    const r = zoomAround(laneZoom(), factor, laneFit(), laneScroll(), anchorPx, lengthMs, laneWidth(), LANE_MAX_ZOOM);
    setLaneStored(r.zoom);
    scrollLaneTo(r.scroll);
  };
  const fitLane = () => {
    setLaneStored(0);
    scrollLaneTo(0);
  };
  const onLaneWheel = (e: WheelEvent) => {
    if (e.shiftKey || !lane) return;
    e.preventDefault();
    zoomLane(e.deltaY < 0 ? WHEEL_ZOOM_IN : WHEEL_ZOOM_OUT, e.clientX - lane.getBoundingClientRect().left);
  };
  const laneStep = () => laneStepSeconds(laneZoom());
  const laneTicks = createMemo(() => rulerTicks(laneZoom(), laneScroll(), laneWidth(), lengthMs, laneStep()));

  /**
   * Follows a drag on the lane until release. Held near an edge (once the
   * drag has started) the lane scrolls, and the drag is told again so that
   * what it moves keeps up with the pointer.
   */
  const dragOnLane = (e: PointerEvent, onMove: (clientX: number) => void, started: () => boolean, onUp?: () => void) => {
    let lastX = e.clientX;
    let frame = 0;
    const tick = () => {
      frame = 0;
      if (!lane || !started()) return;
      const r = lane.getBoundingClientRect();
      const step = edgeScrollStep(lastX, r.left, r.right);
      if (step === 0) return;
      const before = lane.scrollLeft;
      lane.scrollLeft = before + step;
      if (lane.scrollLeft === before) return;
      setLaneFollow(false);
      setLaneScroll(lane.scrollLeft);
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

  /** Pressing the ruler scrubs within the segment. */
  const onRulerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    setSelected(new Set<number>());
    setBarSelected(false);
    ed.setScrubbing(true);
    seekSource(srcAt(e.clientX));
    dragOnLane(e, (x) => seekSource(srcAt(x)), () => true, () => ed.setScrubbing(false));
  };

  /** Pressing the empty track seeks there; dragging on it draws a band that selects the groups it meets. */
  const onTrackDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    setEaseMenu(false);
    const adding = e.ctrlKey || e.metaKey || e.shiftKey;
    const kept = adding ? new Set(selected()) : new Set<number>();
    setSelected(kept);
    setBarSelected(false);
    seekSource(srcAt(e.clientX));
    const a = contentX(e.clientX);
    let banding = false;
    dragOnLane(
      e,
      (x) => {
        const b = contentX(x);
        if (!banding && Math.abs(b - a) < BAND_START_PX) return;
        banding = true;
        setBand({ a, b });
        const hit = groupsInBand(groups().map((g) => xOf(g.t)), a, b);
        setSelected(new Set([...kept, ...hit]));
      },
      () => banding,
      () => setBand(null),
    );
  };

  const onMarkerDown = (e: PointerEvent, gi: number) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    setEaseMenu(false);
    setBarSelected(false);
    const toggle = e.ctrlKey || e.metaKey || e.shiftKey;
    const next = new Set(selected());
    if (toggle) {
      if (next.has(gi)) next.delete(gi);
      else next.add(gi);
    } else if (!next.has(gi)) {
      next.clear();
      next.add(gi);
    }
    setSelected(next);
    const startKeys = target().keys ?? [];
    const x0 = contentX(e.clientX);
    let dragging = false;
    dragOnLane(
      e,
      (x) => {
        const d = contentX(x) - x0;
        if (!dragging && Math.abs(d) <= DRAG_PX) return;
        dragging = true;
        setTarget({ ...target(), keys: moveGroups(startKeys, next, d * msPerPx(), targetRange()) });
      },
      () => dragging,
      () => {
        if (!dragging) seekSource(groups()[gi]?.t ?? range.start);
      },
    );
  };

  /** The B-roll bar moves and trims like a timeline item, snapping to the segment's ends. */
  const onBarDown = (e: PointerEvent, part: "move" | "start" | "end") => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    setEaseMenu(false);
    setBarSelected(true);
    setSelected(new Set<number>());
    const b0 = content().broll!;
    if (!onFill()) seekSource(b0.start);
    const x0 = contentX(e.clientX);
    let dragging = false;
    dragOnLane(
      e,
      (x) => {
        const d = contentX(x) - x0;
        if (!dragging && Math.abs(d) < DRAG_PX) return;
        dragging = true;
        setContent((c) => ({ ...c, broll: dragFill(b0, part, d * msPerPx(), range, SNAP_PX * msPerPx()) }));
      },
      () => dragging,
    );
  };

  const removeBroll = () => {
    setContent((c) => ({ ...c, broll: null }));
    setBarSelected(false);
  };
  const deleteSelected = () => {
    if (selected().size === 0) return;
    const next = deleteGroups(target(), selected());
    setTarget(next.keys && next.keys.length > 0 ? next : { src: viewAt(target().src, target().keys, now()), keys: [] });
    setSelected(new Set<number>());
  };
  // The keys work wherever the focus is while the dialog is open (a pressed
  // marker or bar takes no focus, so it often stays on the first list),
  // except in a text field.
  const onKey = (e: KeyboardEvent) => {
    const el = e.target as HTMLElement | null;
    if (el && (el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && (el as HTMLInputElement).type !== "checkbox"))) return;
    // Another dialog over this one (the B-roll picker) has the keys.
    if (document.querySelectorAll("dialog[open]").length > 1) return;
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      e.stopPropagation();
      if (barSelected() && content().broll) removeBroll();
      else deleteSelected();
    } else if (e.key === "+" || e.key === "=" || e.key === "-") {
      e.preventDefault();
      e.stopPropagation();
      zoomLane(e.key === "-" ? 1 / BUTTON_ZOOM : BUTTON_ZOOM, laneWidth() / 2);
    } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      e.stopPropagation();
      ed.stepFrame(e.key === "ArrowRight" ? 1 : -1, { start: span.tlStart, end: span.tlEnd - 1 });
    }
  };

  const pair = () => {
    const sel = [...selected()].sort((a, b) => a - b);
    const g = groups();
    return sel.length === 2 && g[sel[0]!] && g[sel[1]!] ? { from: g[sel[0]!]!.t, to: g[sel[1]!]!.t } : null;
  };

  // ---- follow ----------------------------------------------------------------
  const follow = async (targetSpec: { kind: "speaker" } | { kind: "person"; person_id: number }) => {
    setFollowing(true);
    try {
      const src = lay.source();
      if (!src) return false;
      const r = await invoke<FollowResult>("plan_follow", { videoId: lay.videoId, range: spanRange(span), aspectPx: aspect, dims: [src.w, src.h], target: targetSpec });
      if (r.keys.length === 0) return false;
      const keys = toKeys(r.keys);
      setContent((c) => ({ ...c, src: keys[0]!.view, keys, follows: targetSpec.kind === "speaker" ? "speaker" : targetSpec.person_id }));
      return true;
    } catch {
      return false;
    } finally {
      setFollowing(false);
    }
  };

  // ---- playing the segment ---------------------------------------------------
  const playSegment = async () => {
    const endTl = span.tlEnd;
    setLaneFollow(true);
    if (ed.playhead() < span.tlStart || ed.playhead() >= endTl - 1) ed.seek(span.tlStart);
    await ed.player.play();
    const stop = () => {
      if (!ed.playing()) return;
      if (ed.playhead() >= endTl - 1 || ed.playhead() < span.tlStart) {
        ed.player.pause();
        ed.seek(endTl - 1);
        return;
      }
      requestAnimationFrame(stop);
    };
    requestAnimationFrame(stop);
  };

  const apply = () => {
    const c = content();
    const next: EditorWindow = { ...win, src: c.src, keys: c.keys && c.keys.length > 0 ? c.keys : null, follows: c.keys && c.keys.length > 0 ? c.follows : null };
    if (c.broll) next.broll = c.broll;
    else delete next.broll;
    lay.setWindow(props.at.rawStart, props.at.index, next);
    props.onClose();
  };
  const reset = () => batch(() => {
    setContent({ src: { ...DEFAULT_VIEW }, keys: null, follows: null, broll: null });
    setSelected(new Set<number>());
  });

  const aspectChoice = () => {
    const a = shownView().aspect;
    if (a === null) return "window";
    const found = ASPECTS.find(([, v]) => v !== null && Math.abs(v - a) < 1e-3);
    return found ? found[0] : "custom";
  };

  onMount(() => window.addEventListener("keydown", onKey));
  onCleanup(() => window.removeEventListener("keydown", onKey));

  const laneButton = (key: string, icon: "minus" | "plus" | "expand", onClick: () => void, disabled: () => boolean) => (
    <button type="button" class="btn btn-ghost btn-xs btn-square" title={t(key)} aria-label={t(key)} disabled={disabled()} onClick={onClick}>
      <Icon name={icon} class="size-4" />
    </button>
  );

  return (
    <div class="flex flex-col gap-3" data-testid="window-content">
      <div>
        <h3 class="text-lg font-semibold">{t("editor.windowContent.title")}</h3>
        <p class="text-sm opacity-75">
          {t("editor.windowContent.description")}
          <Show when={content().broll}> {t("editor.windowContent.brollDescription")}</Show>
        </p>
      </div>
      <div class="relative self-center">
        <canvas ref={canvas} width={CANVAS.w} height={CANVAS.h} class="max-w-full cursor-move rounded-box bg-black" onPointerDown={onCropDown} onWheel={onWheel} data-testid="window-content-crop" />
        <Show when={person() !== null && boxes().find((x) => x.id === person())}>
          {(hit) => (
            <button
              type="button"
              class="btn btn-primary btn-xs absolute"
              style={{
                left: `${(fit().x + hit().b.x * targetPicture().w * fit().s) / CANVAS.w * 100}%`,
                top: `${(fit().y + (hit().b.y < 0.12 ? (hit().b.y + hit().b.h) * targetPicture().h * fit().s + 4 : hit().b.y * targetPicture().h * fit().s - 28)) / CANVAS.h * 100}%`,
              }}
              disabled={following()}
              onClick={() => void follow({ kind: "person", person_id: person()! })}
              data-testid="window-content-follow-subject"
            >
              {t("editor.windowContent.followSubject")}
            </button>
          )}
        </Show>
      </div>
      <div class="flex flex-wrap items-center gap-3 text-sm">
        <label class="flex items-center gap-1">
          {t("editor.windowContent.type.label")}
          <select
            class="select select-bordered select-xs"
            value={target().keys ? "dynamic" : "static"}
            onChange={(e) => {
              const dyn = e.currentTarget.value === "dynamic";
              if (dyn === !!target().keys) return;
              if (dyn) setTarget(toDynamic(target(), targetRange().start));
              else {
                setTarget(toStatic(target(), now()));
                if (!onFill()) setContent((c) => ({ ...c, follows: null }));
              }
            }}
            data-testid="window-content-type"
          >
            <option value="static">{t("editor.windowContent.type.static")}</option>
            <option value="dynamic">{t("editor.windowContent.type.dynamic")}</option>
          </select>
        </label>
        <label class="flex items-center gap-1">
          {t("editor.windowContent.aspect.label")}
          <select
            class="select select-bordered select-xs"
            value={aspectChoice()}
            onChange={(e) => {
              const choice = ASPECTS.find(([name]) => name === e.currentTarget.value);
              if (!choice || choice[0] === aspectChoice()) return;
              edit({ ...shownView(), aspect: choice[1] }, now());
            }}
          >
            <For each={ASPECTS}>{([name]) => <option value={name}>{name === "window" ? t("editor.windowContent.aspect.window") : name}</option>}</For>
            <Show when={aspectChoice() === "custom"}>
              <option value="custom">{t("editor.windowContent.aspect.custom")}</option>
            </Show>
          </select>
        </label>
        <Show when={ed.doc().faceTracking}>
          <label class="flex items-center gap-1">
            <input
              type="checkbox"
              class="toggle toggle-sm"
              checked={content().follows === "speaker"}
              disabled={onFill() || following()}
              onChange={async (e) => {
                const el = e.currentTarget;
                if (el.checked) el.checked = await follow({ kind: "speaker" });
                else setContent((c) => ({ ...c, follows: null }));
              }}
              data-testid="window-content-follow-speaker"
            />
            {t("editor.windowContent.followSpeaker")}
          </label>
        </Show>
        <button type="button" class="btn btn-ghost btn-xs" onClick={() => (ed.playing() ? ed.player.pause() : void playSegment())} data-testid="window-content-play">
          {t("editor.windowContent.playSegment")}
        </button>
      </div>
      <Show when={target().keys || content().broll}>
        <div class="flex flex-col gap-1" data-testid="window-content-keyframes">
          <div class="flex items-center gap-1 text-xs">
            <span class="font-mono tabular-nums" data-testid="window-content-position">
              {positionText(now() - range.start)} / {positionText(lengthMs)}
            </span>
            <div class="flex-1" />
            {laneButton("editor.windowContent.zoomOut", "minus", () => zoomLane(1 / BUTTON_ZOOM, laneWidth() / 2), () => laneZoom() <= laneFit() + 1e-9)}
            {laneButton("editor.windowContent.zoomIn", "plus", () => zoomLane(BUTTON_ZOOM, laneWidth() / 2), () => laneZoom() >= Math.max(LANE_MAX_ZOOM, laneFit()) - 1e-9)}
            {laneButton("editor.windowContent.fitSegment", "expand", fitLane, () => laneStored() === 0)}
          </div>
          {/* The ease bar sits above the lane, over the middle between the two selected groups. */}
          <div class="relative h-6">
            <Show when={pair()}>
              {(p) => {
                const left = () => {
                  const mid = (xOf(p().from) + xOf(p().to)) / 2 - laneScroll();
                  return Math.min(Math.max(mid, EASE_BAR_INSET_PX), Math.max(EASE_BAR_INSET_PX, laneWidth() - EASE_BAR_INSET_PX));
                };
                const ease = () => commonEase(target().keys ?? [], p().from, p().to);
                const choose = (x: Ease) => {
                  setTarget({ ...target(), keys: setEase(target().keys ?? [], p().from, p().to, x) });
                  setEaseMenu(false);
                };
                return (
                  <div class="join absolute top-0 -translate-x-1/2 shadow-sm" style={{ left: `${left()}px` }} data-testid="window-content-ease">
                    <button
                      type="button"
                      class="btn join-item btn-xs"
                      classList={{ "btn-primary": ease() === "none" }}
                      aria-pressed={ease() === "none"}
                      onClick={() => choose("none")}
                      data-testid="window-content-ease-none"
                    >
                      {t("editor.windowContent.ease.none")}
                    </button>
                    <button
                      type="button"
                      class="btn join-item btn-xs"
                      classList={{ "btn-primary": ease() !== null && ease() !== "none" }}
                      aria-pressed={ease() !== null && ease() !== "none"}
                      onClick={() => choose("linear")}
                      data-testid="window-content-ease-smooth"
                    >
                      {t("editor.windowContent.ease.smooth")}
                    </button>
                    <button
                      type="button"
                      class="btn join-item btn-xs btn-square"
                      aria-haspopup="menu"
                      aria-expanded={easeMenu()}
                      aria-label={t("editor.windowContent.ease.smooth")}
                      onClick={() => setEaseMenu(!easeMenu())}
                      data-testid="window-content-ease-more"
                    >
                      <Icon name="chevronDown" class="size-3" />
                    </button>
                    <Show when={easeMenu()}>
                      <ul class="menu absolute bottom-full left-1/2 z-10 mb-1 w-40 -translate-x-1/2 rounded-box border border-base-300 bg-base-100 p-1 text-xs shadow-lg" role="menu">
                        <For each={EASES.filter((x) => x !== "none")}>
                          {(x) => (
                            <li>
                              <button type="button" role="menuitemradio" aria-checked={ease() === x} onClick={() => choose(x)} data-ease={x}>
                                <span class="w-3">{ease() === x ? "✓" : ""}</span>
                                {t(EASE_KEYS[x])}
                              </button>
                            </li>
                          )}
                        </For>
                      </ul>
                    </Show>
                  </div>
                );
              }}
            </Show>
          </div>
          <div
            ref={laneRef}
            class="relative select-none overflow-x-auto overflow-y-hidden rounded bg-base-200"
            onScroll={onLaneScroll}
            onWheel={onLaneWheel}
            data-testid="window-content-lane"
          >
            <div class="relative overflow-hidden" style={{ width: `${laneContentPx()}px`, height: `${LANE.ruler + LANE.track}px` }}>
              <div class="absolute inset-x-0 top-0 cursor-col-resize border-b border-base-300" style={{ height: `${LANE.ruler}px` }} onPointerDown={onRulerDown} data-testid="window-content-ruler">
                <Index each={laneTicks()}>
                  {(tick) => (
                    <div class="pointer-events-none absolute inset-y-0" style={{ left: `${(tick().ms / 1000) * laneZoom()}px` }}>
                      <span class="absolute bottom-0 left-0 border-l border-base-content/40" style={{ height: tick().major ? "8px" : "4px" }} />
                      <Show when={tick().major}>
                        <span class="absolute left-1 top-0.5 whitespace-nowrap font-mono text-[9px] leading-none opacity-70">{laneTickLabel(tick().ms, laneStep())}</span>
                      </Show>
                    </div>
                  )}
                </Index>
              </div>
              <div class="absolute inset-x-0 bottom-0" style={{ top: `${LANE.ruler}px` }} onPointerDown={onTrackDown} data-testid="window-content-track">
                <For each={groups()}>
                  {(g, i) => {
                    const k = () => target().keys?.[g.to];
                    return (
                      <Show when={i() > 0 && k() && k()!.ease !== "none"}>
                        <span class="pointer-events-none absolute top-1 h-4 bg-primary/20" style={{ left: `${xOf(groups()[i() - 1]!.t)}px`, width: `${xOf(g.t) - xOf(groups()[i() - 1]!.t)}px` }} />
                      </Show>
                    );
                  }}
                </For>
                <Show when={content().broll}>
                  {(b) => (
                    <div
                      class="absolute bottom-1 flex h-5 items-center overflow-hidden rounded bg-secondary/70 text-[10px] text-secondary-content"
                      classList={{ "ring-2 ring-primary": barSelected() }}
                      style={{ left: `${xOf(b().start)}px`, width: `${xOf(b().end) - xOf(b().start)}px` }}
                      onPointerDown={(e) => onBarDown(e, "move")}
                      data-testid="window-content-broll-bar"
                      data-selected={barSelected() ? "true" : undefined}
                    >
                      <span class="h-full w-1.5 shrink-0 cursor-ew-resize bg-secondary" onPointerDown={(e) => onBarDown(e, "start")} data-testid="window-content-broll-start" />
                      <span class="flex-1 truncate px-1">{t("editor.windowContent.brollLane")}</span>
                      <span class="h-full w-1.5 shrink-0 cursor-ew-resize bg-secondary" onPointerDown={(e) => onBarDown(e, "end")} data-testid="window-content-broll-end" />
                    </div>
                  )}
                </Show>
                <For each={groups()}>
                  {(g, i) => (
                    <span
                      class="absolute top-1 size-4 -translate-x-1/2 rotate-45 cursor-pointer border-2 border-base-100"
                      classList={{ "bg-primary": selected().has(i()), "bg-base-content/60": !selected().has(i()) }}
                      style={{ left: `${xOf(g.t)}px` }}
                      onPointerDown={(e) => onMarkerDown(e, i())}
                      data-testid="window-content-key"
                      data-selected={selected().has(i()) ? "true" : undefined}
                    />
                  )}
                </For>
                <Show when={band()}>
                  {(bd) => (
                    <span
                      class="pointer-events-none absolute inset-y-0 border border-primary bg-primary/15"
                      style={{ left: `${Math.min(bd().a, bd().b)}px`, width: `${Math.abs(bd().b - bd().a)}px` }}
                      data-testid="window-content-band"
                    />
                  )}
                </Show>
              </div>
              <span class="pointer-events-none absolute inset-y-0 left-0 w-px bg-error" style={{ transform: `translateX(${xOf(now())}px)` }} />
            </div>
          </div>
          <div class="flex flex-wrap items-center gap-2 text-xs">
            <button type="button" class="btn btn-ghost btn-xs" disabled={selected().size === 0} onClick={deleteSelected} data-testid="window-content-delete-keys">
              {t("editor.windowContent.deleteKeyframes")}
            </button>
            <Show when={content().broll}>
              {(b) => (
                <>
                  <Show when={b().media === "footage"}>
                    <label class="flex items-center gap-1">
                      <input type="checkbox" class="checkbox checkbox-xs" checked={b().muted} onChange={(e) => setContent((c) => ({ ...c, broll: { ...c.broll!, muted: e.currentTarget.checked } }))} />
                      {t("editor.windowContent.brollMute")}
                    </label>
                  </Show>
                  <button type="button" class="btn btn-ghost btn-xs" onClick={removeBroll} data-testid="window-content-remove-broll">
                    {t("editor.windowContent.removeBroll")}
                  </button>
                </>
              )}
            </Show>
          </div>
        </div>
      </Show>
      <div class="modal-action">
        <button type="button" class="btn btn-ghost btn-sm me-auto" onClick={reset}>
          {t("editor.action.reset")}
        </button>
        <button type="button" class="btn btn-ghost btn-sm" onClick={props.onClose}>
          {t("common.cancel")}
        </button>
        <button type="button" class="btn btn-primary btn-sm" onClick={apply} data-testid="window-content-apply">
          {t("editor.action.apply")}
        </button>
      </div>
    </div>
  );
}
