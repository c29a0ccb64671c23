// The windows of the segment under the playhead, drawn over the preview as
// frames the user selects, moves and resizes by their corners, with the
// selected one's toolbar (crop, remove, B-roll footage or image). A drag is
// shown while it lasts and stored once, as one undoable step, when it ends.
import { For, Show, type Accessor, type JSX } from "solid-js";
import { Icon, type IconName } from "../../components/Icon";
import { t } from "../../i18n";
import { followPointer } from "../../lib/pointer";
import type { EditorWindow, Rect } from "../document";
import type { Span } from "../spans";
import type { Editor } from "../state";
import type { Layouts } from "./controller";
import { moveFrame, resizeFrame, sameRect, type Corner } from "./geometry";

export type WindowAction = "crop" | "footage" | "image";

/** The segment under the playhead with its windows. */
export interface ActiveSegment {
  span: Span;
  windows: EditorWindow[];
}

/** A window being moved or resized: where the pointer put it so far. */
export interface Drag {
  rawStart: number;
  index: number;
  frame: Rect;
}

const TOOLBAR = { w: 144, h: 40, gap: 6, inset: 4 } as const;
const CORNERS: Corner[] = ["nw", "ne", "sw", "se"];

const pct = (v: number) => `${v * 100}%`;

function cornerStyle(c: Corner): JSX.CSSProperties {
  return {
    left: c === "nw" || c === "sw" ? "-5px" : undefined,
    right: c === "ne" || c === "se" ? "-5px" : undefined,
    top: c === "nw" || c === "ne" ? "-5px" : undefined,
    bottom: c === "sw" || c === "se" ? "-5px" : undefined,
    cursor: c === "nw" || c === "se" ? "nwse-resize" : "nesw-resize",
  };
}

/** The selected window's toolbar: above it, below when there is no room, inside the preview. */
function toolbarAt(f: Rect, b: { w: number; h: number }) {
  const left = Math.min(Math.max(f.x * b.w + (f.w * b.w - TOOLBAR.w) / 2, TOOLBAR.inset), b.w - TOOLBAR.w - TOOLBAR.inset);
  const above = f.y * b.h - TOOLBAR.gap - TOOLBAR.h;
  const top = above >= TOOLBAR.inset ? above : Math.min((f.y + f.h) * b.h + TOOLBAR.gap, b.h - TOOLBAR.h - TOOLBAR.inset);
  return { left: `${left}px`, top: `${Math.max(TOOLBAR.inset, top)}px` };
}

export function WindowFrames(props: {
  editor: Editor;
  layouts: Layouts;
  active: ActiveSegment | null;
  /** The output frame's box in CSS pixels. */
  box: Accessor<{ w: number; h: number }>;
  drag: Accessor<Drag | null>;
  setDrag: (drag: Drag | null) => void;
  onAction: (action: WindowAction, rawStart: number, index: number) => void;
}): JSX.Element {
  const ed = props.editor;
  const lay = props.layouts;

  const selectedIndex = () => {
    const s = lay.selected();
    const a = props.active;
    return s && a && s.rawStart === a.span.rawStart && s.index < a.windows.length ? s.index : null;
  };

  const frameOf = (w: EditorWindow, i: number): Rect => {
    const d = props.drag();
    const a = props.active;
    return d && a && d.rawStart === a.span.rawStart && d.index === i ? d.frame : w.frame;
  };

  const beginDrag = (e: PointerEvent, index: number, corner: Corner | null) => {
    const a = props.active;
    if (!a || e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    lay.select({ rawStart: a.span.rawStart, index });
    const rawStart = a.span.rawStart;
    const start = a.windows[index]!.frame;
    const facecam = a.windows[index]!.kind === "facecam";
    const px = { ...props.box() };
    const frameEl = (e.currentTarget as HTMLElement).closest("[data-frame-box]") as HTMLElement;
    const origin = frameEl.getBoundingClientRect();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => {
      const frame = corner
        ? resizeFrame(start, corner, { x: (ev.clientX - origin.left) / px.w, y: (ev.clientY - origin.top) / px.h }, px, lay.out(), facecam)
        : moveFrame(start, (ev.clientX - x0) / px.w, (ev.clientY - y0) / px.h, px);
      props.setDrag({ rawStart, index, frame });
    };
    const up = () => {
      const d = props.drag();
      props.setDrag(null);
      const now = props.active;
      if (!d || !now || now.span.rawStart !== rawStart || sameRect(d.frame, start)) return;
      lay.setSegmentWindows(rawStart, now.windows.map((w, i) => (i === index ? { ...w, frame: d.frame } : w)));
      ed.sealHistory();
    };
    followPointer({ move, end: up }, target);
  };

  const toolButton = (action: WindowAction, a: Accessor<ActiveSegment>, icon: IconName, label: string, testId: string) => (
    <button type="button" class="btn btn-ghost btn-xs btn-square" title={t(label)} aria-label={t(label)} onClick={() => props.onAction(action, a().span.rawStart, selectedIndex()!)} data-testid={testId}>
      <Icon name={icon} class="size-4" />
    </button>
  );

  return (
    <div class="absolute inset-0">
      <For each={props.active?.windows ?? []}>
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
              <For each={CORNERS}>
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
      <Show when={selectedIndex() !== null && props.active}>
        {(a) => (
          <div
            class="absolute z-10 flex items-center justify-around rounded-box bg-base-100 shadow"
            style={{ ...toolbarAt(frameOf(a().windows[selectedIndex()!]!, selectedIndex()!), props.box()), width: `${TOOLBAR.w}px`, height: `${TOOLBAR.h}px` }}
            onPointerDown={(e) => e.stopPropagation()}
            data-testid="editor-window-toolbar"
          >
            {toolButton("crop", a, "crosshair", "editorWorkspace.preview.window.crop", "editor-window-crop")}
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
            {toolButton("footage", a, "film", "editorWorkspace.preview.window.addBroll", "editor-window-add-broll")}
            {toolButton("image", a, "image", "editorWorkspace.preview.window.addImage", "editor-window-add-image")}
          </div>
        )}
      </Show>
    </div>
  );
}
