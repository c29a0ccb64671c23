// The pieces every overlay tool's panel is made of: the title with the hint
// that fits the moment, and cards that act when clicked (and, for items
// laid over a segment, when dropped on one).
import { Show, type JSX } from "solid-js";
import type { CardDrag } from "./drag";

export function ToolMenu(props: { title: string; hint: string; children: JSX.Element; testId: string }): JSX.Element {
  return (
    <section class="flex flex-col gap-2" data-testid={props.testId}>
      <header>
        <h3 class="font-semibold">{props.title}</h3>
        <p class="text-xs opacity-70" data-testid="tool-hint">
          {props.hint}
        </p>
      </header>
      {props.children}
    </section>
  );
}

export function CardGrid(props: { heading?: string; children: JSX.Element }): JSX.Element {
  return (
    <>
      <Show when={props.heading}>
        <p class="mt-1 text-xs font-semibold uppercase opacity-60">{props.heading}</p>
      </Show>
      <div class="grid grid-cols-2 gap-2">{props.children}</div>
    </>
  );
}

export function Card(props: {
  label: string;
  testId: string;
  onClick: () => void;
  disabled?: boolean;
  marked?: boolean;
  /** Lets the card be dragged onto a segment of the timeline. */
  drag?: CardDrag;
  children: JSX.Element;
}): JSX.Element {
  return (
    <button
      type="button"
      class="flex min-h-16 flex-col items-center justify-center gap-1 overflow-hidden rounded-box border-2 bg-base-200 p-1 text-xs transition hover:border-primary disabled:opacity-40"
      classList={{ "border-primary": !!props.marked, "border-transparent": !props.marked }}
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.marked === undefined ? undefined : props.marked}
      disabled={props.disabled}
      onPointerDown={(e) => props.drag?.onPointerDown(e)}
      onClick={() => {
        if (!props.drag?.swallowClick()) props.onClick();
      }}
      data-testid={props.testId}
    >
      {props.children}
    </button>
  );
}
