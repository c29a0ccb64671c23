import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { loadStylePresets } from "../presets/store";
import { removeFamily } from "./fonts";
import { defaultCaptionStyle, type CaptionStyle } from "./records";
import { StylePresetPicker } from "./StyleEditor";

let bridge: MockBridge;
let dispose: (() => void) | null = null;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  removeFamily("");
});
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
const styled = (font: string): CaptionStyle => ({ ...defaultCaptionStyle(), base: { ...defaultCaptionStyle().base, font } });

describe("style preset picker", () => {
  it("marks a saved style whose font is no longer installed, and only that one", async () => {
    bridge.handle("list_fonts", () => [{ family: "Anton", path: "/f/anton.ttf", is_builtin: true, faces: [], wght_range: null }]);
    bridge.handle("list_style_presets", () => [
      { id: "p1", name: "Kept", style: styled("anton") },
      { id: "p2", name: "Orphan", style: styled("Deleted Display") },
    ]);
    await loadStylePresets("caption");
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <StylePresetPicker current={defaultCaptionStyle()} onPick={() => {}} />, root);
    await settle();
    const marks = [...root.querySelectorAll('[data-testid="preset-font-missing"]')];
    expect(marks.map((m) => m.closest("button")?.firstChild?.textContent)).toEqual(["Orphan"]);
    expect(marks[0]!.textContent).toBe("Deleted Display (not installed)");
  });
});
