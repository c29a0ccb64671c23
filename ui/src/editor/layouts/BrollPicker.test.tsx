import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { createMockBridge } from "../../bridge/mock";
import { setBridge } from "../../bridge";
import { BrollPicker } from "./BrollPicker";
import { giveDialogsModal } from "../../test/dialogs";

let dispose: (() => void) | null = null;
beforeEach(() => {
  const bridge = createMockBridge();
  bridge.handle("list_assets_page", () => []);
  bridge.handle("asset_tags", () => []);
  setBridge(bridge);
  giveDialogsModal();
});
afterEach(() => {
  dispose?.();
  dispose = null;
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
const openTitles = () => [...document.querySelectorAll("dialog[open] h3")].map((h) => h.textContent);

describe("B-roll picker upload", () => {
  it.each([
    ["image", "Add image", "Add an image"],
    ["footage", "Add B-roll", "Add B-roll"],
  ] as const)("uploads %s from its own picker and comes back to it", async (kind, uploadTitle, pickerTitle) => {
    // As the preview holds it: closing the picker forgets what it was opened for.
    const [pickFor, setPickFor] = createSignal<"footage" | "image" | null>(kind);
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <BrollPicker kind={pickFor()} onClose={() => setPickFor(null)} onPicked={() => {}} />, root);
    await settle();
    expect(openTitles()).toEqual([pickerTitle]);

    document.querySelector<HTMLButtonElement>("[data-testid=broll-upload]")!.click();
    await settle();
    expect(openTitles()).toEqual([uploadTitle]);
    expect(pickFor()).toBe(kind);

    [...document.querySelectorAll<HTMLButtonElement>("dialog[open] button")].find((b) => b.textContent === "Cancel")!.click();
    await settle();
    expect(openTitles()).toEqual([pickerTitle]);
  });
});
