import { describe, expect, it } from "vitest";
import { previewLayers } from "../toolkit";

describe("preview layers", () => {
  it("stack the overlays as the export burns them: the look under everything, texts over the caption, the logo on top", () => {
    const at = (id: string) => previewLayers.findIndex((l) => l.id === id);
    const order = ["color", "captions", "texts", "watermarks"].map(at);
    expect(order.every((i) => i >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
  });
});
