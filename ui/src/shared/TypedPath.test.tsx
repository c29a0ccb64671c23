import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { t } from "../i18n";
import { giveDialogsModal } from "../test/dialogs";
import { until } from "../test/until";
import { saveFile, TypedPathHost } from "./TypedPath";

// What is on disk, as the backend's save_target tells it.
let disk: Record<string, "file" | "folder">;
let bridge: MockBridge;
let stopHost: (() => void) | null = null;

beforeEach(() => {
  disk = {};
  bridge = createMockBridge();
  bridge.handle("plugin:dialog|save", () => ({ no_window: true }));
  bridge.handle("save_target", ({ path }) => disk[String(path).replace(/\/+$/, "")] ?? "none");
  setBridge(bridge);
  giveDialogsModal();
  stopHost = render(() => <TypedPathHost />, document.body.appendChild(document.createElement("div")));
});
afterEach(() => {
  stopHost?.();
  stopHost = null;
  document.body.innerHTML = "";
});

const field = () => document.querySelector<HTMLInputElement>('[data-testid="typed-path-field"]');
const confirm = () => document.querySelector<HTMLButtonElement>('[data-testid="typed-path-confirm"]')!;
const warning = () => document.querySelector('[data-testid="typed-path-replace"]');

async function type(text: string): Promise<void> {
  await until(() => field() !== null);
  field()!.value = text;
  field()!.dispatchEvent(new Event("input", { bubbles: true }));
}

/** Asks for a place to save "Talk.mp4" and types `text` into the prompt, then presses Save. */
async function saveAs(text: string): Promise<{ answer: Promise<string | null> }> {
  const answer = saveFile("Talk.mp4", [{ name: "MP4 video", extensions: ["mp4"] }]);
  await type(text);
  confirm().click();
  return { answer };
}

describe("a save path typed where no save dialog can be shown", () => {
  it("saves at once where nothing is there yet", async () => {
    const { answer } = await saveAs("/home/you/Videos/new.mp4");
    expect(await answer).toBe("/home/you/Videos/new.mp4");
  });

  it("replaces a file already there only once the user confirms, and lets a changed path go through unasked", async () => {
    disk["/home/you/Videos/kept.mp4"] = "file";
    let settled: string | null | undefined;
    const { answer } = await saveAs("/home/you/Videos/kept.mp4");
    void answer.then((path) => (settled = path));
    await until(() => warning() !== null);
    expect(warning()!.textContent).toBe(t("ui.typedPath.save.exists", { name: "kept.mp4" }));
    expect(confirm().textContent).toBe(t("ui.typedPath.save.replace"));
    expect(settled).toBeUndefined();

    await type("/home/you/Videos/other.mp4");
    expect(warning()).toBeNull();
    confirm().click();
    expect(await answer).toBe("/home/you/Videos/other.mp4");

    const { answer: again } = await saveAs("/home/you/Videos/kept.mp4");
    await until(() => warning() !== null);
    confirm().click();
    expect(await again).toBe("/home/you/Videos/kept.mp4");
  });

  it("saves into a typed folder under the proposed name, asking first when that name is taken", async () => {
    disk["/home/you/Videos"] = "folder";
    const { answer } = await saveAs("/home/you/Videos/");
    expect(await answer).toBe("/home/you/Videos/Talk.mp4");

    disk["/home/you/Videos/Talk.mp4"] = "file";
    const { answer: taken } = await saveAs("/home/you/Videos");
    await until(() => warning() !== null);
    expect(field()!.value).toBe("/home/you/Videos/Talk.mp4");
    confirm().click();
    expect(await taken).toBe("/home/you/Videos/Talk.mp4");
  });

  it("checks a name typed without the extension as the file the save will write", async () => {
    disk["/home/you/Videos/talk"] = "file";
    const { answer: fresh } = await saveAs("/home/you/Videos/talk");
    expect(await fresh).toBe("/home/you/Videos/talk.mp4");

    disk["/home/you/Videos/kept.mp4"] = "file";
    const { answer } = await saveAs("/home/you/Videos/kept");
    await until(() => warning() !== null);
    expect(warning()!.textContent).toBe(t("ui.typedPath.save.exists", { name: "kept.mp4" }));
    expect(field()!.value).toBe("/home/you/Videos/kept.mp4");
    confirm().click();
    expect(await answer).toBe("/home/you/Videos/kept.mp4");
  });

  it("refuses a path that names no file it can write, and cancelling answers nothing", async () => {
    disk["/home/you/Videos"] = "folder";
    disk["/home/you/Videos/Talk.mp4"] = "folder";
    const { answer } = await saveAs("/home/you/Videos");
    await until(() => document.body.textContent!.includes(t("ui.typedPath.save.notAFile", { example: "/home/you/Videos/Talk.mp4" })));
    expect(warning()).toBeNull();
    [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === t("common.cancel"))!.click();
    expect(await answer).toBeNull();
  });
});
