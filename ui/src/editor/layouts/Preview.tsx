// The editor's preview: the clip as it will look in its output frame. The
// preview video plays underneath (it is the clock and the sound); each window
// of the segment shows its crop of it, or of its B-roll (previewDrawing). The
// windows of the segment under the playhead can be selected, moved and
// resized here (WindowFrames), and the toolbar above sets the ratio, the
// layout, face tracking and snapping (PreviewToolbar).
import { createMemo, createSignal, onCleanup, onMount, type Accessor, type JSX } from "solid-js";
import type { Broll, EditorWindow } from "../document";
import type { Span } from "../spans";
import type { Editor } from "../state";
import { PreviewVideo } from "../previewVideo";
import type { FrameBox } from "../toolkit";
import { BrollPicker, type PickedBroll } from "./BrollPicker";
import type { Layouts } from "./controller";
import { createPreviewDrawing } from "./previewDrawing";
import { PreviewToolbar } from "./PreviewToolbar";
import { WindowContent } from "./WindowContent";
import { WindowFrames, type Drag, type WindowAction } from "./WindowFrames";

export interface PreviewProps {
  editor: Editor;
  layouts: Layouts;
  /** The preview file's address. */
  src: string;
  /** Drawn over the output frame (texts, captions, logos), given the frame's size in CSS pixels. */
  children?: (frame: Accessor<FrameBox>) => JSX.Element;
}

export function Preview(props: PreviewProps): JSX.Element {
  const ed = props.editor;
  const lay = props.layouts;
  let stage!: HTMLDivElement;
  let windowsHost!: HTMLDivElement;
  const [room, setRoom] = createSignal({ w: 0, h: 0 });
  const [drag, setDrag] = createSignal<Drag | null>(null);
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
  createPreviewDrawing({ editor: ed, layouts: lay, host: () => windowsHost, box, dpr, windowsBySpan, shownWindows, drag });

  onMount(() => {
    const observer = new ResizeObserver(() => {
      setRoom({ w: stage.clientWidth, h: stage.clientHeight });
      setDpr(window.devicePixelRatio || 1);
    });
    observer.observe(stage);
    onCleanup(() => observer.disconnect());
  });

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

  const clearSelection = () => {
    lay.select(null);
    const sel = ed.selection();
    if (sel && (sel.kind === "text" || sel.kind === "caption")) ed.select(null);
  };

  return (
    <div class="flex min-h-0 min-w-0 flex-1 flex-col" data-testid="editor-preview">
      <PreviewToolbar editor={ed} layouts={lay} active={active()} />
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
          <WindowFrames editor={ed} layouts={lay} active={active()} box={box} drag={drag} setDrag={setDrag} onAction={onWindowAction} />
          {props.children?.(box)}
        </div>
      </div>
      <WindowContent editor={ed} layouts={lay} at={contentAt()} onClose={() => setContentAt(null)} />
      <BrollPicker kind={pickFor()?.kind ?? null} onClose={() => setPickFor(null)} onPicked={onPicked} />
    </div>
  );
}
