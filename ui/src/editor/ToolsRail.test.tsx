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
    expect(q("editor-tool-texts")!.getAttribute("aria-expanded")).toBe("true");
    q("editor-tool-music")!.click();
    expect(q("panel-texts")).toBeNull();
    expect(q("editor-tool-panel")!.dataset.tool).toBe("music");
    q("editor-tool-music")!.click();
    expect(q("editor-tool-panel")).toBeNull();
  });

  it("closes the open tool on Escape and gives the focus back to its button, leaving Escape to a dialog or a card drag", () => {
    const props = { editor: {} as Editor, opened: {} as OpenedClip };
    const heard: string[] = [];
    const workspace = (e: KeyboardEvent) => heard.push(e.key);
    window.addEventListener("keydown", workspace);
    dispose = render(() => <ToolsRail {...props} tools={[tool("texts", 1), tool("music", 2)]} />, document.body);
    const escape = (target: EventTarget = document.body) => target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    q("editor-tool-music")!.click();
    // A drag's own Escape, taken on the window first, leaves the menu open.
    const drag = (e: KeyboardEvent) => e.stopPropagation();
    window.addEventListener("keydown", drag, true);
    escape();
    window.removeEventListener("keydown", drag, true);
    expect(q("panel-music")).not.toBeNull();
    const dialog = document.body.appendChild(document.createElement("dialog"));
    dialog.setAttribute("open", "");
    escape();
    expect(q("panel-music")).not.toBeNull();
    dialog.remove();
    escape();
    expect(q("editor-tool-panel")).toBeNull();
    expect(document.activeElement).toBe(q("editor-tool-music"));
    // Of the three, the workspace heard only the dialog's: not the one that closed the menu (it would clear the selection).
    expect(heard).toEqual(["Escape"]);
    window.removeEventListener("keydown", workspace);
  });
});
