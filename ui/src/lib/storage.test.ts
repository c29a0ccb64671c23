import { beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { KEPT_REVISION_KEY, keptStorageSent, removeStorage, takeBackKeptStorage, writeStorage } from "./storage";

let bridge: MockBridge;

beforeEach(async () => {
  await keptStorageSent();
  localStorage.clear();
  bridge = createMockBridge();
  setBridge(bridge);
});

describe("the user's choices kept by the backend", () => {
  it("sends written and removed choices, in order, and notes the revision; other keys stay in this origin", async () => {
    writeStorage("brolvek-theme", "brolvek-dark");
    writeStorage("brolvek-tutorials", '{"editor":true}');
    removeStorage("brolvek-theme");
    writeStorage("brolvek-editor-draft-aside:clip-1", "{}");
    await keptStorageSent();
    expect(bridge.kept.values).toEqual({ "brolvek-theme": null, "brolvek-tutorials": '{"editor":true}' });
    // The first change went alone; the two made while it was out, together.
    expect(bridge.kept.revision).toBe(2);
    expect(localStorage.getItem(KEPT_REVISION_KEY)).toBe("2");
  });

  it("keeps a choice in this origin when the backend is out of reach", async () => {
    bridge.keepStorage = () => Promise.reject("unreachable");
    writeStorage("brolvek-theme", "brolvek-dark");
    await keptStorageSent();
    expect(localStorage.getItem("brolvek-theme")).toBe("brolvek-dark");
    expect(localStorage.getItem(KEPT_REVISION_KEY)).toBeNull();
  });

  const kept = { "brolvek-theme": "brolvek-dark", "brolvek-tutorials": '{"help":true}', "brolvek-editor-tracks-h": null };
  const cases: Array<{ name: string; local: Record<string, string>; after: Record<string, string | null> }> = [
    {
      name: "a new origin takes every kept choice",
      local: {},
      after: { "brolvek-theme": "brolvek-dark", "brolvek-tutorials": '{"help":true}', "brolvek-editor-tracks-h": null, [KEPT_REVISION_KEY]: "7" },
    },
    {
      name: "a new origin keeps what it holds and takes the rest",
      local: { "brolvek-theme": "brolvek-light", "brolvek-editor-tracks-h": "200" },
      after: { "brolvek-theme": "brolvek-light", "brolvek-tutorials": '{"help":true}', "brolvek-editor-tracks-h": "200", [KEPT_REVISION_KEY]: "7" },
    },
    {
      name: "an origin behind takes every kept choice, removals too",
      local: { "brolvek-theme": "brolvek-light", "brolvek-editor-tracks-h": "200", [KEPT_REVISION_KEY]: "3" },
      after: { "brolvek-theme": "brolvek-dark", "brolvek-tutorials": '{"help":true}', "brolvek-editor-tracks-h": null, [KEPT_REVISION_KEY]: "7" },
    },
    {
      name: "an origin that saw the latest revision stays as it is",
      local: { "brolvek-theme": "brolvek-light", [KEPT_REVISION_KEY]: "7" },
      after: { "brolvek-theme": "brolvek-light", "brolvek-tutorials": null, [KEPT_REVISION_KEY]: "7" },
    },
  ];
  it.each(cases)("$name", async ({ local, after }) => {
    Object.assign(bridge.kept, { revision: 7, values: { ...kept } });
    for (const [key, value] of Object.entries(local)) localStorage.setItem(key, value);
    await takeBackKeptStorage();
    for (const [key, value] of Object.entries(after)) expect(localStorage.getItem(key), key).toBe(value);
    await keptStorageSent();
    expect(bridge.kept.revision).toBe(7);
  });

  it("leaves the storage alone when the backend is out of reach", async () => {
    bridge.keptStorage = () => Promise.reject("unreachable");
    localStorage.setItem("brolvek-theme", "brolvek-light");
    await takeBackKeptStorage();
    expect(localStorage.getItem("brolvek-theme")).toBe("brolvek-light");
    expect(localStorage.getItem(KEPT_REVISION_KEY)).toBeNull();
  });
});
