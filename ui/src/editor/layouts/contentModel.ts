// What the window content editor holds while it is open: the window's view,
// keys, follow and B-roll as edited so far, what is selected, and the edits
// the dialog's parts make. Everything stays here until Apply, which replaces
// the window in one step. Times are source milliseconds.
import { batch, createMemo, createSignal } from "solid-js";
import { invoke } from "../../bridge";
import type { Broll, EditorWindow, Keyframe, View } from "../document";
import { timelineToSource, sourceToTimeline, type Span } from "../spans";
import type { Editor } from "../state";
import { applyView, cutFill, cutKeys, deleteGroups, editTime, groupsOf, type Target } from "./content";
import { spanRange, toKeys, type FollowResult, type Layouts } from "./controller";
import { DEFAULT_VIEW, normaliseView, viewAt, windowAspect } from "./geometry";

/** The window being edited: its segment's raw start and its index, and a B-roll just picked for it. */
export interface ContentAt {
  rawStart: number;
  index: number;
  fill?: Broll;
}

export interface Content {
  src: View;
  keys: Keyframe[] | null;
  follows: EditorWindow["follows"];
  broll: Broll | null;
}

export const ASPECTS = [
  ["window", null],
  ["1:1", 1],
  ["4:5", 0.8],
  ["9:16", 0.5625],
  ["16:9", 1.7778],
] as const;

export type FollowTarget = { kind: "speaker" } | { kind: "person"; person_id: number };

export function createContentModel(ed: Editor, lay: Layouts, at: ContentAt) {
  const span = ed.spans().find((s) => s.rawStart === at.rawStart) as Span;
  const seg = ed.doc().segments.find((s) => s.start_ms === at.rawStart)!;
  const win = lay.windowsOf(seg)[at.index]!;
  const range = { start: span.srcStart, end: span.srcEnd };
  const picture = lay.source() ?? { w: 16, h: 9 };
  const aspect = windowAspect(win, lay.out());
  const opening = at.fill ?? win.broll;
  const [content, setContent] = createSignal<Content>({
    src: win.src,
    keys: cutKeys(win.src, win.keys, range),
    follows: win.follows,
    broll: opening ? cutFill(opening, range) : null,
  });
  const [selected, setSelected] = createSignal<ReadonlySet<number>>(new Set());
  const [barSelected, setBarSelected] = createSignal(false);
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

  /** The two selected groups' times, when exactly two are selected. */
  const pair = () => {
    const sel = [...selected()].sort((a, b) => a - b);
    const g = groups();
    return sel.length === 2 && g[sel[0]!] && g[sel[1]!] ? { from: g[sel[0]!]!.t, to: g[sel[1]!]!.t } : null;
  };

  /** Asks the follow planner for keys that follow the speaker or one person; false when none came. */
  const follow = async (targetSpec: FollowTarget) => {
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

  /** Plays from the segment's start (or on from the playhead inside it) and stops at its end. */
  const playSegment = async () => {
    const endTl = span.tlEnd;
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
    lay.setWindow(at.rawStart, at.index, next);
  };
  const reset = () =>
    batch(() => {
      setContent({ src: { ...DEFAULT_VIEW }, keys: null, follows: null, broll: null });
      setSelected(new Set<number>());
    });

  const aspectChoice = () => {
    const a = shownView().aspect;
    if (a === null) return "window";
    const found = ASPECTS.find(([, v]) => v !== null && Math.abs(v - a) < 1e-3);
    return found ? found[0] : "custom";
  };

  return {
    editor: ed,
    layouts: lay,
    at,
    span,
    range,
    aspect,
    content,
    setContent,
    selected,
    setSelected,
    barSelected,
    setBarSelected,
    following,
    dragView,
    setDragView,
    now,
    onFill,
    targetRange,
    target,
    targetPicture,
    shownView,
    groups,
    setTarget,
    edit,
    seekSource,
    removeBroll,
    deleteSelected,
    pair,
    follow,
    playSegment,
    apply,
    reset,
    aspectChoice,
  };
}

export type ContentModel = ReturnType<typeof createContentModel>;
