import { afterEach, describe, expect, it, vi } from "vitest";
import { dropPreview, startPreview, takePreview } from "./previewVideo";

afterEach(dropPreview);

describe("the preview element started before the editor shows", () => {
  it("is the one the preview takes for the same file, once", () => {
    startPreview("/file?path=a.mp4");
    const first = takePreview("/file?path=a.mp4");
    expect(first.getAttribute("src")).toBe("/file?path=a.mp4");
    expect(first.preload).toBe("auto");
    const again = takePreview("/file?path=a.mp4");
    expect(again).not.toBe(first);
  });

  it("is not taken for another file; starting another file or dropping lets the started one go", () => {
    const made: HTMLVideoElement[] = [];
    const create = document.createElement.bind(document);
    const spy = vi.spyOn(document, "createElement").mockImplementation((tag: string) => {
      const el = create(tag);
      if (tag === "video") made.push(el as HTMLVideoElement);
      return el;
    });
    startPreview("/file?path=a.mp4");
    const other = takePreview("/file?path=b.mp4");
    expect(other).not.toBe(made[0]);
    startPreview("/file?path=c.mp4");
    expect(made[0]!.hasAttribute("src")).toBe(false);
    dropPreview();
    expect(made.at(-1)!.hasAttribute("src")).toBe(false);
    expect(takePreview("/file?path=c.mp4")).not.toBe(made[2]);
    spy.mockRestore();
  });
});
