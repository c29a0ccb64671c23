// The tools rail at the workspace's right edge: one button per editor tool;
// the chosen tool's panel opens beside the rail, and choosing it again closes
// it, as does Escape, which gives the focus back to the tool's button. A tool
// opened from the keyboard takes the focus into its panel.
import { createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import { Icon } from "../components/Icon";
import { editorTools, type EditorTool, type EditorToolProps } from "./toolkit";

const PANEL_ID = "editor-tool-panel";
const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

export function ToolsRail(props: EditorToolProps & { tools?: readonly EditorTool[] }): JSX.Element {
  const tools = () => props.tools ?? editorTools;
  const [openId, setOpenId] = createSignal<string | null>(null);
  const open = () => tools().find((x) => x.id === openId()) ?? null;
  const buttons = new Map<string, HTMLButtonElement>();
  let panel: HTMLElement | undefined;

  const choose = (id: string, fromKeyboard: boolean) => {
    const next = openId() === id ? null : id;
    setOpenId(next);
    if (next && fromKeyboard) queueMicrotask(() => panel?.querySelector<HTMLElement>(FOCUSABLE)?.focus());
  };

  // On the document while capturing: before the workspace hears it (Escape
  // there clears the selection), after a card drag has taken it to cancel itself.
  const onKey = (e: KeyboardEvent) => {
    const id = openId();
    if (e.key !== "Escape" || !id || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    e.stopPropagation();
    setOpenId(null);
    buttons.get(id)?.focus();
  };
  onMount(() => document.addEventListener("keydown", onKey, true));
  onCleanup(() => document.removeEventListener("keydown", onKey, true));

  return (
    <Show when={tools().length > 0}>
      {/* On narrow windows the panel lies over the preview's edge instead of taking its width. */}
      <div class="relative flex shrink-0">
        <Show when={open()}>
          {(tool) => (
            <aside
              ref={panel}
              id={PANEL_ID}
              class="w-72 min-w-0 shrink-0 overflow-y-auto border-l border-base-300 bg-base-100 p-2 max-lg:absolute max-lg:inset-y-0 max-lg:right-full max-lg:z-30 max-lg:shadow-xl"
              aria-label={tool().label()}
              data-testid="editor-tool-panel"
              data-tool={tool().id}
            >
              <Dynamic component={tool().Panel} editor={props.editor} opened={props.opened} />
            </aside>
          )}
        </Show>
        <nav class="flex shrink-0 flex-col gap-1 border-l border-base-300 bg-base-100 p-1" aria-orientation="vertical" data-testid="editor-tools-rail">
          <For each={tools()}>
            {(tool) => (
              <button
                ref={(el) => buttons.set(tool.id, el)}
                type="button"
                class="btn btn-square btn-ghost btn-sm relative"
                classList={{ "btn-active": openId() === tool.id }}
                title={tool.label()}
                aria-label={tool.label()}
                aria-expanded={openId() === tool.id}
                aria-controls={openId() === tool.id ? PANEL_ID : undefined}
                // A click without a pointer (detail 0) came from Enter or Space.
                onClick={(e) => choose(tool.id, e.detail === 0)}
                data-testid={`editor-tool-${tool.id}`}
              >
                <Icon name={tool.icon} class="size-5" />
                <Show when={tool.dot?.(props.editor)}>
                  <span class="absolute right-1 top-1 size-1.5 rounded-full bg-primary" data-testid="editor-tool-dot" />
                </Show>
              </button>
            )}
          </For>
        </nav>
      </div>
    </Show>
  );
}
