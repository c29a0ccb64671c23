// Reading a picked library file before it fills a window: its pixel size,
// and whether the export can draw it at all. The render draws one still
// picture of an image, so vector and animated images are refused.
import { fileSrc } from "../../bridge";

const ascii = (bytes: Uint8Array, at: number, text: string) => [...text].every((c, i) => bytes[at + i] === c.charCodeAt(0));

/** Whether an image file holds more than one picture, or draws from vectors. */
export function unusableImage(name: string, bytes: Uint8Array): boolean {
  if (/\.svgz?$/i.test(name)) return true;
  const head = new TextDecoder("latin1").decode(bytes.subarray(0, 512)).trimStart().toLowerCase();
  if (head.startsWith("<?xml") || head.startsWith("<svg")) return true;
  // GIF: more than one image descriptor after a graphic control block.
  if (ascii(bytes, 0, "GIF8")) {
    let frames = 0;
    for (let i = 0; i + 3 < bytes.length; i++) if (bytes[i] === 0x21 && bytes[i + 1] === 0xf9 && bytes[i + 2] === 0x04 && ++frames > 1) return true;
    return false;
  }
  // PNG: an animation control chunk before the first image data.
  if (bytes[0] === 0x89 && ascii(bytes, 1, "PNG")) {
    for (let i = 8; i + 8 <= bytes.length; ) {
      const len = ((bytes[i]! << 24) | (bytes[i + 1]! << 16) | (bytes[i + 2]! << 8) | bytes[i + 3]!) >>> 0;
      if (ascii(bytes, i + 4, "acTL")) return true;
      if (ascii(bytes, i + 4, "IDAT")) return false;
      i += 12 + len;
    }
    return false;
  }
  // WebP: an extended file that says it is animated.
  if (ascii(bytes, 0, "RIFF") && ascii(bytes, 8, "WEBP")) {
    for (let i = 12; i + 4 <= Math.min(bytes.length, 4096); i++) if (ascii(bytes, i, "ANIM")) return true;
  }
  return false;
}

/** The pixel size of a picked file, or null when it cannot be shown in a window. */
export async function readMediaSize(media: "footage" | "image", path: string): Promise<{ w: number; h: number } | null> {
  const src = fileSrc(path);
  if (media === "image") {
    try {
      const answer = await fetch(src);
      if (!answer.ok) return null;
      if (unusableImage(path, new Uint8Array(await answer.arrayBuffer()))) return null;
      const img = new Image();
      img.src = src;
      await img.decode();
      return img.naturalWidth > 0 && img.naturalHeight > 0 ? { w: img.naturalWidth, h: img.naturalHeight } : null;
    } catch {
      return null;
    }
  }
  return new Promise((resolve) => {
    const v = document.createElement("video");
    v.preload = "metadata";
    v.muted = true;
    const done = (size: { w: number; h: number } | null) => {
      v.removeAttribute("src");
      v.load();
      resolve(size);
    };
    // A video without a picture track has no size.
    v.onloadedmetadata = () => done(v.videoWidth > 0 && v.videoHeight > 0 ? { w: v.videoWidth, h: v.videoHeight } : null);
    v.onerror = () => done(null);
    v.src = src;
  });
}
