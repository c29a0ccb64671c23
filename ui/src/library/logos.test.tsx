import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { tool as logoTool } from "../editor/tools/watermarks";
import { createEditor } from "../editor/state";
import type { OpenedClip } from "../editor/open";
import { t } from "../i18n";
import { blankDoc } from "../test/editorDoc";
import { giveDialogsModal } from "../test/dialogs";
import { until } from "../test/until";
import { WatermarksTab } from "./WatermarksTab";
import { TypedPathHost } from "../shared/TypedPath";

let bridge: MockBridge;
let saved: string[];
let dispose: (() => void) | null = null;
beforeEach(() => {
  saved = ["/logos/a.png", "/logos/b.png"];
  bridge = createMockBridge();
  bridge.handle("list_watermarks", () => [...saved]);
  bridge.handle("delete_watermark", ({ path }) => {
    saved = saved.filter((held) => held !== path);
  });
  bridge.handle("save_watermark", ({ path }) => {
    saved.push(`/logos/${String(path).split("/").pop()}`);
  });
  bridge.handle("plugin:dialog|open", () => "/home/you/c.png");
  setBridge(bridge);
});
afterEach(() => {
  dispose?.();
  dispose = null;
  document.body.innerHTML = "";
});

// The Library's logo tab and the editor's logo menu on one page, as when the
// Library is opened beside an editor that has already shown its menu.
function mountBoth(): void {
  const Panel = logoTool.Panel;
  dispose = createRoot((done) => {
    const editor = createEditor({ doc: blankDoc(), silences: [], snapWindowMs: 300, fps: 25 });
    const opened = { transcript: null, silences: [] } as unknown as OpenedClip;
    const stopMenu = render(() => <Panel editor={editor} opened={opened} />, document.body.appendChild(document.createElement("div")));
    const stopTab = render(() => <WatermarksTab />, document.body.appendChild(document.createElement("div")));
    return () => {
      stopMenu();
      stopTab();
      done();
    };
  });
}

const menuLogos = () => [...document.querySelectorAll<HTMLImageElement>('[data-testid="watermark-card"] img')].map((img) => img.src);
const libraryCards = () => [...document.querySelectorAll<HTMLElement>('[data-testid="logo-card"]')];

describe("the logo list", () => {
  it("drops a logo deleted in the Library from the editor's menu, and shows one uploaded in the editor in the Library", async () => {
    mountBoth();
    await until(() => menuLogos().length === 2 && libraryCards().length === 2);

    libraryCards()[0]!.querySelector("button")!.click();
    await until(() => libraryCards().length === 1);
    expect(menuLogos()).toEqual([bridge.fileSrc("/logos/b.png")]);

    document.querySelector<HTMLButtonElement>('[data-testid="watermark-upload"]')!.click();
    await until(() => menuLogos().length === 2);
    expect(libraryCards().map((card) => card.querySelector("img")!.src)).toEqual([bridge.fileSrc("/logos/b.png"), bridge.fileSrc("/logos/c.png")]);
  });

  it("takes a typed path for the editor's logo where no file dialog can be shown, instead of calling the file bad", async () => {
    bridge.handle("plugin:dialog|open", () => ({ no_window: true }));
    giveDialogsModal();
    mountBoth();
    const stopHost = render(() => <TypedPathHost />, document.body.appendChild(document.createElement("div")));
    await until(() => menuLogos().length === 2);
    document.querySelector<HTMLButtonElement>('[data-testid="watermark-upload"]')!.click();
    await until(() => document.querySelector('[data-testid="typed-path-field"]') !== null);
    const field = document.querySelector<HTMLInputElement>('[data-testid="typed-path-field"]')!;
    field.value = "/home/you/Pictures/d.png";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    document.querySelector<HTMLButtonElement>('[data-testid="typed-path-confirm"]')!.click();
    await until(() => menuLogos().length === 3);
    expect(saved).toContain("/logos/d.png");
    expect(document.body.textContent).not.toContain(t("editor.tools.watermark.uploadFailed"));
    stopHost();
  });

  it("shows a failed refresh in both places and clears it when a retry answers", async () => {
    let failing = true;
    bridge.handle("list_watermarks", () => {
      if (failing) throw { code: "io", message: "disk unreadable" };
      return [...saved];
    });
    mountBoth();
    const retries = () => [...document.querySelectorAll<HTMLButtonElement>("button")].filter((b) => b.textContent?.trim() === t("common.tryAgain"));
    await until(() => retries().length === 2);
    failing = false;
    retries()[0]!.click();
    await until(() => menuLogos().length === 2 && libraryCards().length === 2);
    expect(retries()).toEqual([]);
  });
});
