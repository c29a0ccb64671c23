// The pieces every overlay tool's panel is made of: the title with the hint
// that fits the moment, and cards that act when clicked (and, for items
// laid over a segment, when dropped on one).
import { Show, type JSX } from "solid-js";
import { pressCard } from "../drop";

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
  /** Lets the card be dragged onto a segment of the timeline: called with the span it lands on. */
  onDrop?: (span: number) => void;
  children: JSX.Element;
}): JSX.Element {
  let press: { dragged: () => boolean } | null = null;
  // The small copy of the card that follows the pointer.
  const ghostOf = (card: HTMLElement) => {
    const ghost = card.cloneNode(true) as HTMLElement;
    ghost.removeAttribute("data-testid");
    ghost.classList.add("w-24", "opacity-80", "shadow-lg");
    return ghost;
  };
  return (
    <button
      type="button"
      class="flex min-h-16 flex-col items-center justify-center gap-1 overflow-hidden rounded-box border-2 bg-base-200 p-1 text-xs transition hover:border-primary disabled:opacity-40"
      classList={{ "border-primary": !!props.marked, "border-transparent": !props.marked }}
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.marked === undefined ? undefined : props.marked}
      disabled={props.disabled}
      onPointerDown={(e) => {
        const onDrop = props.onDrop;
        const card = e.currentTarget;
        press = onDrop ? pressCard(e, { onDrop, ghost: () => ghostOf(card) }) : null;
      }}
      onClick={() => {
        // The click that ends a drag belongs to the drag.
        if (!press?.dragged()) props.onClick();
        press = null;
      }}
      data-testid={props.testId}
    >
      {props.children}
    </button>
  );
}
