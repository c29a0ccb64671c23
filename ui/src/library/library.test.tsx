import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createSignal, type JSX } from "solid-js";
import { render } from "solid-js/web";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { TagInput } from "../shared/TagInput";
import { AddMediaDialog } from "./AddMediaDialog";
import { blocksInView, spaceOf, stepToward } from "./blockWindow";
import { MediaTab } from "./MediaTab";
import { addTag, masonryColumns, savedName, shownName, tabFromQuery, toColumns, toggleTag, trimToSend, type Asset } from "./media";
import { giveDialogsModal } from "../test/dialogs";

let bridge: MockBridge;
let dispose: (() => void) | null = null;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  // jsdom plays no media.
  HTMLMediaElement.prototype.pause = () => {};
  giveDialogsModal();
});
afterEach(() => {
  dispose?.();
  dispose = null;
  document.body.innerHTML = "";
});

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  // Cards are drawn a few per animation frame.
  await new Promise((r) => setTimeout(r, 40));
};
const button = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const called = (name: string) => bridge.calls.filter((c) => c.name === name);
const type = (input: HTMLInputElement, value: string) => {
  input.value = value;
  input.dispatchEvent(new InputEvent("input", { bubbles: true }));
};
const key = (input: HTMLElement, name: string) => input.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true }));
const mount = (view: () => JSX.Element) => {
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => view(), root);
};

describe("import trim", () => {
  it.each([
    ["the whole song", "song", 120, [0, 120], null],
    ["within half a second of both ends", "song", 120.4, [0.5, 120], null],
    ["a cut start", "song", 120, [10, 120], [10, 120]],
    ["a cut end", "footage", 60, [0, 30], [0, 30]],
    ["an image never", "image", 0, [0, 0], null],
    ["a file of unknown length", "sfx", 0, [0, 0], null],
  ] as const)("%s", (_, kind, duration, range, sent) => {
    expect(trimToSend(kind, duration, range)).toEqual(sent);
  });
});

describe("tags and names", () => {
  it("adds trimmed tags once, exactly compared, and toggles filters at the end", () => {
    expect(addTag(["intro"], " intro ")).toEqual(["intro"]);
    expect(addTag(["intro"], "Intro")).toEqual(["intro", "Intro"]);
    expect(addTag(["intro"], "   ")).toEqual(["intro"]);
    expect(toggleTag(["a", "b"], "c")).toEqual(["a", "b", "c"]);
    expect(toggleTag(["a", "b", "c"], "b")).toEqual(["a", "c"]);
  });

  it("saves a blank name as Untitled and shows Untitled as the catalogue's text", () => {
    expect(savedName("   ")).toBe("Untitled");
    expect(savedName("  Beach  ")).toBe("Beach");
    expect(shownName("Untitled")).toBe("Untitled");
    expect(shownName("  ")).toBe("Untitled");
    expect(shownName(" Beach ")).toBe("Beach");
  });

  it("opens the fonts for an unknown tab and lays images out by window width", () => {
    expect(tabFromQuery("songs")).toBe("songs");
    expect(tabFromQuery("nope")).toBe("fonts");
    expect(tabFromQuery(undefined)).toBe("fonts");
    expect([500, 640, 1023, 1024, 1280].map(masonryColumns)).toEqual([1, 2, 2, 3, 4]);
    expect(toColumns([0, 1, 2, 3, 4], 2)).toEqual([[0, 2, 4], [1, 3]]);
  });
});

describe("blocks in the page", () => {
  // Ten blocks of 100 px with 10 px gaps: block i spans [110 i, 110 i + 100).
  const heights = Array.from({ length: 10 }, () => 100);
  it.each([
    ["the top of the list", 0, 300, 0, { first: 0, end: 3 }],
    ["a view in the middle with a margin", 450, 650, 100, { first: 3, end: 7 }],
    ["the end of the list", 1000, 1400, 0, { first: 9, end: 10 }],
    ["past the end", 5000, 5400, 0, { first: 10, end: 10 }],
  ])("keeps the blocks meeting %s", (_, top, bottom, margin, range) => {
    expect(blocksInView(heights, 10, 10, top, bottom, margin, 100)).toEqual(range);
  });

  it("stands in for blocks never drawn by the estimate, and for the others by their height", () => {
    expect(blocksInView([], 10, 10, 650, 700, 0, 300)).toEqual({ first: 2, end: 3 });
    expect(spaceOf([50, undefined, 70], 0, 3, 10, 300)).toBe(450);
  });

  it.each([
    ["adds one block below first", { first: 2, end: 4 }, { first: 1, end: 6 }, { first: 2, end: 5 }],
    ["then one above", { first: 2, end: 6 }, { first: 1, end: 6 }, { first: 1, end: 6 }],
    ["drops unwanted blocks at once", { first: 0, end: 6 }, { first: 3, end: 5 }, { first: 3, end: 5 }],
    ["starts afresh far away", { first: 0, end: 3 }, { first: 40, end: 44 }, { first: 40, end: 41 }],
    ["empties for an empty list", { first: 0, end: 3 }, { first: 0, end: 0 }, { first: 0, end: 0 }],
  ])("%s", (_, current, goal, next) => {
    expect(stepToward(current, goal)).toEqual(next);
  });
});

describe("tag input", () => {
  function mountTags(initial: string[]) {
    const [tags, setTags] = createSignal(initial);
    mount(() => <TagInput tags={tags()} onChange={setTags} />);
    return { tags, field: document.querySelector<HTMLInputElement>('[data-testid="tag-input"] input')! };
  }

  it("adds on Enter, comma and leaving the field, skips duplicates and blanks, and empties the field", () => {
    const { tags, field } = mountTags(["intro"]);
    type(field, " calm ");
    key(field, "Enter");
    expect(tags()).toEqual(["intro", "calm"]);
    expect(field.value).toBe("");
    type(field, "intro");
    key(field, "Enter");
    expect(tags()).toEqual(["intro", "calm"]);
    expect(field.value).toBe("");
    type(field, "city,Intro,");
    expect(tags()).toEqual(["intro", "calm", "city", "Intro"]);
    type(field, "night");
    field.dispatchEvent(new FocusEvent("blur"));
    expect(tags()).toEqual(["intro", "calm", "city", "Intro", "night"]);
  });

  it("takes the last tag back with Backspace in an empty field only, and removes a badge by its button", () => {
    const { tags, field } = mountTags(["a", "b", "c"]);
    type(field, "x");
    key(field, "Backspace");
    expect(tags()).toEqual(["a", "b", "c"]);
    type(field, "");
    key(field, "Backspace");
    expect(tags()).toEqual(["a", "b"]);
    document.querySelector<HTMLButtonElement>('[aria-label="Remove tag a"]')!.click();
    expect(tags()).toEqual(["b"]);
  });
});

const SONG: Asset = { id: "a1", kind: "song", name: "Beach", description: "", tags: [], path: "/m/beach.mp3", is_builtin: false, source_url: null, duration_ms: 120000, muted: true, created_at: "", updated_at: "" };

describe("add-media dialog", () => {
  function mountDialog(kind: "song" | "footage") {
    const [open, setOpen] = createSignal(true);
    const imported: Asset[] = [];
    mount(() => (
      <AddMediaDialog
        kind={kind}
        open={open()}
        onClose={() => setOpen(false)}
        onImported={(a) => imported.push(a)}
        failureKey={`library.media.addFailed.${kind}`}
        errorContext="Adding"
      />
    ));
    return { open, setOpen, imported };
  }
  const pickTyped = async (path: string) => {
    const link = document.querySelector<HTMLInputElement>('input[inputmode="url"]')!;
    type(link, path);
    key(link, "Enter");
    await settle();
  };

  it("refuses footage without a picture before anything is imported", async () => {
    bridge.handle("probe_media", () => ({ path: "/m/talk.mp4", file_name: "talk.mp4", duration_secs: 30, has_video: false }));
    mountDialog("footage");
    await pickTyped("/m/talk.mp4");
    expect(document.body.textContent).toContain("This file has no picture. Pick a video file.");
    expect(document.querySelector('[data-testid="picked-label"]')).toBeNull();
    expect(called("import_asset_from_source")).toHaveLength(0);
  });

  it.each([
    ["song", "Brolvek couldn't read this file. Try another one."],
    ["footage", "Brolvek couldn't read this video file. Try converting it to MP4."],
  ] as const)("words an unreadable %s for its kind", async (kind, shown) => {
    bridge.handle("probe_media", () => {
      throw { message: "Brolvek couldn't read this video file. Try converting it to MP4.", support: false };
    });
    mountDialog(kind);
    await pickTyped(kind === "footage" ? "/m/broken.mp4" : "/m/broken.mp3");
    expect(document.body.textContent).toContain(shown);
    expect(document.querySelector('[data-testid="picked-label"]')).toBeNull();
  });

  it("imports with the kept part, follows only its own progress, and goes on while hidden", async () => {
    bridge.handle("probe_media", () => ({ path: "/m/beach.mp3", file_name: "beach.mp3", duration_secs: 120, has_video: false }));
    let finish!: (asset: Asset) => void;
    bridge.handle("import_asset_from_source", () => new Promise<Asset>((resolve) => (finish = resolve)));
    const { setOpen, open, imported } = mountDialog("song");
    await pickTyped("/m/beach.mp3");
    expect(document.querySelector('[data-testid="picked-label"]')?.textContent).toBe("beach.mp3");
    expect(document.querySelector('[data-testid="trim-badge"]')?.textContent).toBe("Everything");
    // The player knows the probed length before anything plays.
    expect(document.querySelector('[data-testid="audio-player"]')?.textContent).toContain("0:00 / 2:00");
    const start = document.querySelector<HTMLElement>('[data-thumb="start"]')!;
    for (let i = 0; i < 10; i++) key(start, "ArrowRight");
    expect(document.querySelector('[data-testid="trim-badge"]')?.textContent).toBe("1:50 selected");
    button("Add")!.click();
    await settle();
    const [call] = called("import_asset_from_source");
    expect(call!.args).toMatchObject({ kind: "song", source: { type: "file", path: "/m/beach.mp3" }, trim: [10, 120], muted: true });
    const requestId = String(call!.args.requestId);
    expect(requestId).toMatch(/^import-\d+-[0-9a-z]+$/);

    const progress = () => document.querySelector('[data-testid="import-progress"]');
    expect(progress()?.textContent).toContain("Preparing…");
    bridge.emit("library://import", { request_id: "import-other", stage: "downloading", fraction: 0.9, status: "running", error: null });
    bridge.emit("library://import", { request_id: requestId, stage: "trimming", fraction: 1.7, status: "running", error: null });
    await settle();
    expect(progress()?.querySelector("progress")?.getAttribute("value")).toBe("100");
    expect(button("Cancel")).toBeUndefined();

    // Hidden during the import, then reopened: the import is still shown.
    button("Hide")!.click();
    await settle();
    expect(open()).toBe(false);
    setOpen(true);
    await settle();
    expect(progress()).not.toBeNull();
    expect(document.querySelector('[data-testid="picked-label"]')?.textContent).toBe("beach.mp3");

    finish(SONG);
    await settle();
    expect(imported).toEqual([SONG]);
    expect(open()).toBe(false);
    expect(bridge.listenerCount("library://import")).toBe(0);
  });

  it("shows the backend's failure without a support hint and stays usable", async () => {
    bridge.handle("probe_media", () => ({ path: "/m/beach.mp3", file_name: null, duration_secs: 5, has_video: false }));
    bridge.handle("import_asset_from_source", () => {
      throw { message: "The range is empty", support: true };
    });
    mountDialog("song");
    await pickTyped("/m/beach.mp3");
    expect(document.querySelector('[data-testid="picked-label"]')?.textContent).toBe("beach.mp3");
    button("Add")!.click();
    await settle();
    expect(document.body.textContent).toContain("The range is empty");
    expect(document.querySelector('[role="alert"] a')).toBeNull();
    expect(button("Add")?.disabled).toBe(false);
  });
});

describe("imports that did not finish", () => {
  beforeEach(() => {
    window.localStorage.clear();
    window.sessionStorage.clear();
  });
  const startImport = async (finishes: boolean) => {
    bridge.handle("probe_media", () => ({ path: "/m/beach.mp3", file_name: "beach.mp3", duration_secs: 5, has_video: false }));
    bridge.handle("import_asset_from_source", () => (finishes ? SONG : new Promise<Asset>(() => {})));
    mount(() => (
      <AddMediaDialog kind="song" open={true} onClose={() => {}} onImported={() => {}} failureKey="library.media.addFailed.song" errorContext="Adding" />
    ));
    const link = document.querySelector<HTMLInputElement>('input[inputmode="url"]')!;
    type(link, "/m/beach.mp3");
    key(link, "Enter");
    await settle();
    button("Add")!.click();
    await settle();
    dispose?.();
    document.body.innerHTML = "";
  };
  const notices = () => [...document.querySelectorAll('[data-testid="import-unfinished"]')].map((n) => n.querySelector("span")?.textContent);
  const openTab = async (kind: "song" | "footage") => {
    dispose?.();
    document.body.innerHTML = "";
    bridge.handle("list_assets_page", () => []);
    bridge.handle("asset_tags", () => []);
    mount(() => <MediaTab kind={kind} />);
    await settle();
  };

  it("names an import cut short in the next window's tab of its kind until dismissed", async () => {
    await startImport(false);
    // The same window: the import may still be under way.
    await openTab("song");
    expect(notices()).toEqual([]);
    // Brolvek closed during the import; its next window.
    window.sessionStorage.clear();
    await openTab("footage");
    expect(notices()).toEqual([]);
    await openTab("song");
    expect(notices()).toEqual(["“beach.mp3” wasn't added: Brolvek closed before it was ready. Add it again to use it."]);
    button("Dismiss")!.click();
    await settle();
    expect(notices()).toEqual([]);
    await openTab("song");
    expect(notices()).toEqual([]);
  });

  it("says nothing of an import that answered", async () => {
    await startImport(true);
    window.sessionStorage.clear();
    await openTab("song");
    expect(notices()).toEqual([]);
  });
});

describe("media tab", () => {
  it("shows each song's length before it is played, and 0:00 where the library has none", async () => {
    bridge.handle("list_assets_page", () => [SONG, { ...SONG, id: "a2", name: "Unmeasured", duration_ms: null }]);
    bridge.handle("asset_tags", () => []);
    mount(() => <MediaTab kind="song" />);
    await settle();
    const players = [...document.querySelectorAll('[data-testid="audio-player"]')];
    expect(players.map((p) => p.querySelector("span")?.textContent)).toEqual(["0:00 / 2:00", "0:00 / 0:00"]);
    expect(players.map((p) => p.querySelector<HTMLInputElement>('input[type="range"]')?.max)).toEqual(["120", "1"]);
  });


  it("filters by a tag chip, saves a blank name as Untitled, and refreshes after the save", async () => {
    const rows = [{ ...SONG, tags: ["calm"] }];
    bridge.handle("list_assets_page", (args) => ((args.tags as string[]).every((t) => rows[0]!.tags.includes(t)) ? rows : []));
    bridge.handle("asset_tags", () => ["calm", "night"]);
    bridge.handle("update_asset", () => null);
    mount(() => <MediaTab kind="song" />);
    await settle();
    expect(document.querySelectorAll('[data-testid="asset-card"]')).toHaveLength(1);
    const chip = [...document.querySelectorAll<HTMLButtonElement>('[data-testid="tag-chips"] button')].find((b) => b.textContent === "night")!;
    chip.click();
    await settle();
    expect(called("list_assets_page").at(-1)!.args).toMatchObject({ kind: "song", offset: 0, limit: 24, query: "", tags: ["night"] });
    expect(document.querySelector('[data-testid="media-no-match"]')?.textContent).toContain("No songs match your search.");
    button("Clear filters")!.click();
    await settle();
    expect(called("list_assets_page").at(-1)!.args.tags).toEqual([]);

    document.querySelector<HTMLButtonElement>('[aria-label="Edit Beach"]')!.click();
    await settle();
    const name = document.querySelector<HTMLInputElement>('[data-testid="edit-dialog"] input[type="text"]')!;
    type(name, "   ");
    button("Save")!.click();
    await settle();
    expect(called("update_asset").map((c) => c.args)).toEqual([{ id: "a1", name: "Untitled", description: "", tags: ["calm"] }]);
    expect(called("asset_tags").length).toBeGreaterThan(1);
  });
});
