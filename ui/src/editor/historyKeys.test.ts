import { describe, expect, it, vi } from "vitest";
import { historyKey } from "./historyKeys";
import type { Editor } from "./state";

describe("undo and redo keys", () => {
  it.each([
    [{ key: "z", ctrlKey: true }, "undo"],
    [{ key: "z", metaKey: true }, "undo"],
    [{ key: "Z", ctrlKey: true, shiftKey: true }, "redo"],
    [{ key: "y", ctrlKey: true }, "redo"],
    [{ key: "Y", metaKey: true }, "redo"],
    [{ key: "z" }, null],
    [{ key: "y", shiftKey: true }, null],
    [{ key: "s", ctrlKey: true }, null],
  ] as const)("%o does %s", (init, done) => {
    const ed = { undo: vi.fn(), redo: vi.fn() };
    const e = new KeyboardEvent("keydown", { ...init, cancelable: true });
    expect(historyKey(ed as unknown as Editor, e)).toBe(done !== null);
    expect(e.defaultPrevented).toBe(done !== null);
    expect(ed.undo).toHaveBeenCalledTimes(done === "undo" ? 1 : 0);
    expect(ed.redo).toHaveBeenCalledTimes(done === "redo" ? 1 : 0);
  });
});
