// The fonts a style preview may use: the built-in faces come with the page's
// font stylesheet; other families from the font list are added on demand.
import { createSignal } from "solid-js";
import { fileSrc, invoke } from "../bridge";
import type { FontEntry } from "../bridge/commandTypes";
import fallbackFamilies from "./fallback-fonts.json";

export type { FontEntry };

export const BUILT_IN_FONTS_CSS = "/fonts/fonts.css";
/**
 * For a character the style's font lacks, the families the renderer tries, in
 * its order (the same list configures the renderer), so that a caption in
 * Chinese, Hindi, Thai, Hebrew, Arabic or with emoji previews as it exports.
 */
export const FALLBACK_FONT = [...fallbackFamilies.map((family) => `"${family}"`), "ui-sans-serif", "system-ui", "sans-serif"].join(", ");

/**
 * Adds the built-in faces' stylesheet to the page. It is added from the script,
 * not written into the entry document, so that it never holds back the first
 * paint: the faces only matter once a style preview is shown.
 */
export function linkBuiltInFonts(doc: Document = document): void {
  if (doc.querySelector(`link[href="${BUILT_IN_FONTS_CSS}"]`)) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = BUILT_IN_FONTS_CSS;
  doc.head.append(link);
}

let fontList: Promise<FontEntry[]> | null = null;

/** One request for the whole interface; a failed one is forgotten. */
export function listFonts(): Promise<FontEntry[]> {
  fontList ??= invoke("list_fonts").catch((caught) => {
    fontList = null;
    throw caught;
  });
  return fontList;
}

/** The families of `wanted` that the font list lacks (compared as the renderer looks them up: ASCII case aside), once each. */
export async function missingFamilies(wanted: readonly string[]): Promise<string[]> {
  const fonts = await listFonts().catch(() => null);
  if (!fonts) return [];
  const installed = new Set(fonts.map((f) => asciiLower(f.family)));
  return [...new Set(wanted)].filter((family) => !installed.has(asciiLower(family)));
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const [version, setVersion] = createSignal(0);
const loaded = new Set<string>();
const loading = new Set<string>();

export function fontFormat(path: string): "opentype" | "truetype" {
  return path.toLowerCase().endsWith(".otf") ? "opentype" : "truetype";
}

export interface FaceRule {
  path: string;
  weight: string;
  format: "opentype" | "truetype";
}

/** The faces of an entry and the weight to test it with. */
export function fontFaceRules(entry: FontEntry): { faces: FaceRule[]; testWeight: number } {
  const face = (path: string, weight: string): FaceRule => ({ path, weight, format: fontFormat(path) });
  if (entry.wght_range) {
    const [low, high] = entry.wght_range;
    return { faces: [face(entry.path, `${low} ${high}`)], testWeight: Math.min(Math.max(400, low), high) };
  }
  if (entry.faces.length > 0) {
    return { faces: entry.faces.map((f) => face(f.path, String(f.weight))), testWeight: entry.faces[0]!.weight };
  }
  return { faces: [face(entry.path, "100 900")], testWeight: 400 };
}

// Faces added for each family, so that a removed font can take them away again.
const added = new Map<string, globalThis.FontFace[]>();

/**
 * Loads a family into the page. Built-in families are declared by the font
 * stylesheet already; others are added through the font API (the page's
 * security policy admits no inline style element).
 */
export async function loadFamily(family: string): Promise<void> {
  if (loaded.has(family) || loading.has(family)) return;
  const entry = (await listFonts().catch(() => [] as FontEntry[])).find((f) => f.family === family);
  if (!entry || loaded.has(family) || loading.has(family)) return;
  loading.add(family);
  setVersion((v) => v + 1);
  try {
    let weight = entry.faces[0]?.weight ?? 400;
    if (!entry.is_builtin && !added.has(family)) {
      const rules = fontFaceRules(entry);
      const faces = rules.faces.map(
        (r) => new FontFace(family, `url("${fileSrc(r.path)}") format("${r.format}")`, { weight: r.weight, style: "normal", display: "swap" }),
      );
      for (const face of faces) document.fonts.add(face);
      added.set(family, faces);
      weight = rules.testWeight;
    }
    const faces = await document.fonts.load(`${weight} 16px "${family}"`);
    if (faces.length > 0) loaded.add(family);
  } catch {
    /* not loaded: a later request tries again */
  } finally {
    loading.delete(family);
    setVersion((v) => v + 1);
  }
}

/** After a font is deleted: its faces leave the page and the list is asked again. */
export function removeFamily(family: string): void {
  for (const face of added.get(family) ?? []) document.fonts.delete(face);
  added.delete(family);
  loaded.delete(family);
  fontList = null;
  setVersion((v) => v + 1);
}

/** The families to draw with: the family once it is loaded, then the renderer's fallbacks. */
export function resolveFont(family: string): string {
  version();
  if (loaded.has(family)) return `"${family}", ${FALLBACK_FONT}`;
  void loadFamily(family);
  return FALLBACK_FONT;
}
