import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { ToolsRail } from "./ToolsRail";
import { byOrder, type EditorTool } from "./toolkit";
import type { OpenedClip } from "./open";
import type { Editor } from "./state";

let dispose: (() => void) | null = null;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

const tool = (id: string, order: number): EditorTool => ({
  id,
  order,
  icon: "text",
  label: () => `label ${id}`,
  Panel: () => <p data-testid={`panel-${id}`}>{id}</p>,
});

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);

describe("tools rail", () => {
  it("orders tools by their order, then name, whatever the module order", () => {
    const ids = byOrder([tool("b", 2), undefined, tool("c", 1), tool("a", 2)]).map((t) => t.id);
    expect(ids).toEqual(["c", "a", "b"]);
  });

  it("opens a tool's panel, switches to another and closes it when chosen again", () => {
    const props = { editor: {} as Editor, opened: {} as OpenedClip };
    dispose = render(() => <ToolsRail {...props} tools={[tool("texts", 1), tool("music", 2)]} />, document.body);
    expect(q("editor-tool-panel")).toBeNull();
    q("editor-tool-texts")!.click();
    expect(q("panel-texts")).not.toBeNull();
    expect(q("editor-tool-texts")!.getAttribute("aria-pressed")).toBe("true");
    q("editor-tool-music")!.click();
    expect(q("panel-texts")).toBeNull();
    expect(q("editor-tool-panel")!.dataset.tool).toBe("music");
    q("editor-tool-music")!.click();
    expect(q("editor-tool-panel")).toBeNull();
  });

  it("shows no rail when there are no tools", () => {
    dispose = render(() => <ToolsRail editor={{} as Editor} opened={{} as OpenedClip} tools={[]} />, document.body);
    expect(q("editor-tools-rail")).toBeNull();
  });
});
