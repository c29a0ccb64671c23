// A block placed by its centre in a preview frame (the caption line, the
// logo, the editor's texts): dragged with snapping, sized by the wheel, kept
// inside the frame. The Get Clips preview uses it as is; the clip editor adds
// a selected state (a stronger outline, the wheel and the toolbar only then),
// a frozen state in which presses start no drag, and a press callback.
import { createEffect, createSignal, onCleanup, Show, type JSX } from "solid-js";
import { followPointer } from "../lib/pointer";
import { autoFit, dragPosition, type AutoFit, type Box } from "./placement";

export interface BlockProps {
  kind: "caption" | "logo";
  frame: Box;
  /** Centre as fractions of the frame. */
  position: { x: number; y: number };
  size: number;
  testId: string;
  style?: JSX.CSSProperties;
  class?: string;
  /** A drag's result, once on release. */
  onMove: (position: { x: number; y: number }) => void;
  onSize: (size: number) => void;
  /** Automatic fits into the frame; without it they go to onMove and onSize. */
  onFit?: (fit: NonNullable<AutoFit>) => void;
  /** Shown while the block is hovered (or, when it can be selected, selected) and not dragged. */
  toolbar?: JSX.Element;
  /** Given when the block can be selected: then only a selected block takes the wheel and shows its toolbar. */
  selected?: boolean;
  /** Presses start no drag. */
  frozen?: boolean;
  onPress?: () => void;
  /** After a drag ends, moved or not. */
  onDragEnd?: () => void;
  onDblClick?: (e: MouseEvent) => void;
  /** Anything besides size and place whose change may make the block overflow (content, style). */
  fitKey?: unknown;
  children: JSX.Element;
}

const TOOLBAR_HIDE_MS = 220;
const WHEEL = { caption: { step: 4, min: 10, max: 100 }, logo: { step: 2, min: 4, max: 40 } };

export function Block(props: BlockProps): JSX.Element {
  let el!: HTMLDivElement;
  const [drag, setDrag] = createSignal<{ x: number; y: number } | null>(null);
  const [hovered, setHovered] = createSignal(false);
  let leaveTimer: ReturnType<typeof setTimeout> | undefined;
  let fitFrame = 0;
  onCleanup(() => {
    clearTimeout(leaveTimer);
    cancelAnimationFrame(fitFrame);
  });
  const shown = () => drag() ?? props.position;
  const box = (): Box => ({ width: el?.offsetWidth ?? 0, height: el?.offsetHeight ?? 0 });
  const selectable = () => props.selected !== undefined;
  const toolbarShown = () => !!props.toolbar && !drag() && (selectable() ? props.selected : hovered());

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    if (props.onPress) {
      // The press is the block's: a surface under it that clears selections on a press must not hear it.
      e.stopPropagation();
      props.onPress();
    }
    if (props.frozen) return;
    e.preventDefault();
    el.setPointerCapture?.(e.pointerId);
    const frameEl = el.parentElement!;
    const previousSelect = document.body.style.userSelect;
    document.body.style.userSelect = "none";
    const move = (ev: PointerEvent) => {
      const rect = frameEl.getBoundingClientRect();
      const pointer = { x: (ev.clientX - rect.left) / rect.width, y: (ev.clientY - rect.top) / rect.height };
      setDrag(dragPosition(pointer, box(), { width: rect.width, height: rect.height }));
    };
    const up = () => {
      document.body.style.userSelect = previousSelect;
      const last = drag();
      setDrag(null);
      if (last) props.onMove(last);
      props.onDragEnd?.();
    };
    followPointer({ move, end: up }, el);
  };

  const onWheel = (e: WheelEvent) => {
    if (selectable() && !props.selected) return;
    e.preventDefault();
    const w = WHEEL[props.kind];
    const next = Math.min(w.max, Math.max(w.min, props.size + (e.deltaY < 0 ? w.step : -w.step)));
    if (next !== props.size) props.onSize(next);
  };

  // Auto-fit once the block has been laid out at its new size or place.
  createEffect(() => {
    const frame = props.frame;
    const position = props.position;
    const size = props.size;
    void props.fitKey;
    if (drag()) return;
    cancelAnimationFrame(fitFrame);
    fitFrame = requestAnimationFrame(() => {
      const fit = autoFit(props.kind, size, position, box(), frame);
      if (!fit) return;
      if (props.onFit) props.onFit(fit);
      else if ("size" in fit) props.onSize(fit.size);
      else props.onMove(fit);
    });
  });

  return (
    <div
      ref={el}
      data-testid={props.testId}
      class={`absolute -translate-x-1/2 -translate-y-1/2 touch-none outline-offset-2 ${props.frozen ? "" : "cursor-move"} ${props.class ?? ""}`}
      classList={{
        "outline-2 outline-primary outline-solid": !!props.selected,
        "outline-1 outline-transparent hover:outline-white/70 hover:outline-dashed": !props.selected,
      }}
      style={{ left: `${shown().x * 100}%`, top: `${shown().y * 100}%`, ...props.style }}
      onPointerDown={onPointerDown}
      onWheel={onWheel}
      onDblClick={(e) => props.onDblClick?.(e)}
      onPointerEnter={() => {
        clearTimeout(leaveTimer);
        setHovered(true);
      }}
      onPointerLeave={() => {
        leaveTimer = setTimeout(() => setHovered(false), TOOLBAR_HIDE_MS);
      }}
    >
      {props.children}
      <Show when={toolbarShown()}>
        <div
          class="absolute left-1/2 z-10 -translate-x-1/2 whitespace-nowrap"
          classList={{ "top-full mt-2": shown().y < 0.18, "bottom-full mb-2": shown().y >= 0.18 }}
          onPointerDown={(e) => e.stopPropagation()}
          onDblClick={(e) => e.stopPropagation()}
        >
          {props.toolbar}
        </div>
      </Show>
    </div>
  );
}
