import { describe, expect, it } from "vitest";
import { unusableImage } from "./pickedMedia";

const bytes = (...parts: (string | number[])[]) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p)));
const chunk = (type: string, length = 0) => [...[0, 0, 0, length], ...[...type].map((c) => c.charCodeAt(0)), ...new Array(length + 4).fill(0)];
const png = (...chunks: number[][]) => bytes([0x89], "PNG\r\n\x1a\n", ...chunks);
const gce = [0x21, 0xf9, 0x04, 0, 0, 0, 0, 0];

describe("images a window cannot show", () => {
  it.each<[string, string, Uint8Array, boolean]>([
    ["an SVG by its name", "logo.svg", bytes("<svg/>"), true],
    ["an SVG under another name", "logo.png", bytes('<?xml version="1.0"?><svg/>'), true],
    ["a GIF with two frames", "a.gif", bytes("GIF89a", gce, [0x2c], gce, [0x2c]), true],
    ["a GIF with one frame", "a.gif", bytes("GIF89a", gce, [0x2c]), false],
    ["an animated PNG", "a.png", png(chunk("IHDR", 13), chunk("acTL", 8), chunk("IDAT", 4)), true],
    ["a still PNG", "a.png", png(chunk("IHDR", 13), chunk("IDAT", 4), chunk("acTL", 8)), false],
    ["an animated WebP", "a.webp", bytes("RIFF", [0, 0, 0, 0], "WEBPVP8X", [10, 0, 0, 0], new Array(10).fill(0), "ANIM"), true],
    ["a still JPEG", "a.jpg", bytes([0xff, 0xd8, 0xff, 0xe0]), false],
  ])("%s", (_name, file, data, refused) => {
    expect(unusableImage(file, data)).toBe(refused);
  });
});
