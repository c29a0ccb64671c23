// The tools rail at the workspace's right edge: one button per editor tool;
// the chosen tool's panel opens beside the rail, and choosing it again closes it.
import { createSignal, For, Show, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import { Icon } from "../components/Icon";
import { editorTools, type EditorTool, type EditorToolProps } from "./toolkit";

export function ToolsRail(props: EditorToolProps & { tools?: readonly EditorTool[] }): JSX.Element {
  const tools = () => props.tools ?? editorTools;
  const [openId, setOpenId] = createSignal<string | null>(null);
  const open = () => tools().find((x) => x.id === openId()) ?? null;
  return (
    <Show when={tools().length > 0}>
      <Show when={open()}>
        {(tool) => (
          <aside class="w-72 min-w-0 shrink-0 overflow-y-auto border-l border-base-300 bg-base-100 p-2" data-testid="editor-tool-panel" data-tool={tool().id}>
            <Dynamic component={tool().Panel} editor={props.editor} opened={props.opened} />
          </aside>
        )}
      </Show>
      <nav class="flex shrink-0 flex-col gap-1 border-l border-base-300 bg-base-100 p-1" aria-orientation="vertical" data-testid="editor-tools-rail">
        <For each={tools()}>
          {(tool) => (
            <button
              type="button"
              class="btn btn-square btn-ghost btn-sm relative"
              classList={{ "btn-active": openId() === tool.id }}
              title={tool.label()}
              aria-label={tool.label()}
              aria-pressed={openId() === tool.id}
              onClick={() => setOpenId(openId() === tool.id ? null : tool.id)}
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
    </Show>
  );
}
