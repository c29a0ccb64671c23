// A small menu behind a button. One is open at a time in the whole page;
// Escape closes it and gives the focus back to its button, and it closes when
// the focus or a press goes elsewhere.
import { createSignal, createUniqueId, onCleanup, type JSX } from "solid-js";

const [openMenu, setOpenMenu] = createSignal<string | null>(null);

export function ActionsMenu(props: {
  label: string;
  /** Held open from outside (a guided tour pointing into it). */
  forceOpen?: boolean;
  class?: string;
  buttonClass?: string;
  children: JSX.Element;
}): JSX.Element {
  const id = createUniqueId();
  const open = () => props.forceOpen === true || openMenu() === id;
  const close = () => {
    if (openMenu() === id) setOpenMenu(null);
  };
  let root: HTMLDetailsElement | undefined;
  let button: HTMLElement | undefined;

  // A press outside closes the menu; presses inside (on its items) do not.
  const onDocumentPress = (e: PointerEvent) => {
    if (root && !root.contains(e.target as Node)) close();
  };
  document.addEventListener("pointerdown", onDocumentPress, true);
  onCleanup(() => {
    document.removeEventListener("pointerdown", onDocumentPress, true);
    close();
  });

  return (
    <details
      ref={root}
      open={open()}
      class={`dropdown dropdown-end ${props.class ?? ""}`}
      data-testid="actions-menu"
      onToggle={(e) => {
        if (e.currentTarget.open) setOpenMenu(id);
        else close();
      }}
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !open()) return;
        e.preventDefault();
        e.stopPropagation();
        close();
        button?.focus();
      }}
      onFocusOut={(e) => {
        // Focus that moves to nothing (a press on plain page) is left to the press handler.
        const next = e.relatedTarget as Node | null;
        if (next && root && !root.contains(next)) close();
      }}
    >
      <summary ref={button} class={props.buttonClass ?? "btn btn-xs btn-square"} aria-label={props.label} title={props.label}>
        ⋯
      </summary>
      <div class="dropdown-content z-10 w-48 rounded-box bg-base-100 p-1 shadow">{props.children}</div>
    </details>
  );
}
