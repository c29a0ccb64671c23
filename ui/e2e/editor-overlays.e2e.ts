// The clip editor's overlay tools against the real backend: a caption, a text
// typed with subtitle markup, a black-and-white look over the first segment
// and a half-transparent logo, added through the tools rail and the preview,
// then exported and read back with ffmpeg beside an export of the same clip
// without them. The source is one flat saturated colour, so any change in a
// frame is the overlays' doing.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { exportFromEditor, invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { APP_ID } from "./talkRun";
import { tempDir } from "./tempDirs";

const SOURCE_SECS = 12;
const FPS = 25;
// The clip: source 2..10 s; the words fall in it.
const CLIP = { start_ms: 2000, end_ms: 10_000 };
const WORDS: [string, number, number][] = [
  ["Every", 2200, 2600], ["frame", 2700, 3100], ["counts", 3200, 3700], ["today.", 3800, 4300],
  ["Colour", 5200, 5700], ["comes", 5800, 6200], ["back", 6300, 6700], ["later.", 6800, 7400],
];
// What the user types into the text: subtitle markup, quotes, a colon, a
// percent sign, a backslash, an emoji and Hebrew.
const TYPED = '{\\b1}Big \\N "quoted": 100% C:\\temp 😀 שלום';
const BLUE = "0x2050c0";

const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

function ffmpeg(args: string[]): Buffer {
  return execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-y", ...args], { maxBuffer: 1 << 26 });
}

/** One frame of a file at a time, as RGB bytes with its size. */
function frameAt(file: string, secs: number): { w: number; h: number; rgb: Buffer } {
  const [w, h] = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", file])
    .toString()
    .trim()
    .split(",")
    .map(Number);
  const rgb = ffmpeg(["-ss", String(secs), "-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  return { w: w!, h: h!, rgb };
}

const pixel = (f: { w: number; rgb: Buffer }, x: number, y: number) => {
  const i = (Math.round(y) * f.w + Math.round(x)) * 3;
  return [f.rgb[i]!, f.rgb[i + 1]!, f.rgb[i + 2]!];
};

/** Mean absolute difference per channel over the rows y0..y1 (fractions of the height). */
function bandDifference(a: ReturnType<typeof frameAt>, b: ReturnType<typeof frameAt>, y0: number, y1: number): number {
  let sum = 0;
  let n = 0;
  for (let y = Math.floor(a.h * y0); y < Math.floor(a.h * y1); y++)
    for (let i = y * a.w * 3; i < (y + 1) * a.w * 3; i++) {
      sum += Math.abs(a.rgb[i]! - b.rgb[i]!);
      n++;
    }
  return sum / n;
}

/** The mean saturation (0..255) of the frames of a file over a time range. */
function saturation(file: string, from: number, to: number): number {
  const out = execFileSync("ffprobe", ["-v", "error", "-f", "lavfi", `movie=${file},trim=${from}:${to},signalstats`, "-show_entries", "frame_tags=lavfi.signalstats.SATAVG", "-of", "csv=p=0"])
    .toString()
    .trim()
    .split("\n")
    .map(Number)
    .filter((v) => Number.isFinite(v));
  return out.reduce((s, v) => s + v, 0) / out.length;
}

/** What the subtitle renderer draws of an event's text: blocks obeyed (dropped), escapes resolved, the word joiner gone. */
function drawnText(event: string): string {
  let out = "";
  for (let i = 0; i < event.length; i++) {
    const c = event[i]!;
    const next = event[i + 1];
    if (c === "{" && event.indexOf("}", i) >= 0) i = event.indexOf("}", i);
    else if (c === "\\" && next !== undefined && "Nnh{}".includes(next)) {
      out += next === "N" ? "<N>" : next === "n" ? " " : next === "h" ? "\u00a0" : next;
      i++;
    } else if (c !== "\u2060") out += c;
  }
  return out;
}

describe("texts, captions, colour and logos in the exported clip", () => {
  let app: RunningApp;
  let browser: Browser;
  let work: string;
  let logo: string;
  const clipId = "clip-blue";
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    work = tempDir("brolvek-overlays-");
    const source = join(work, "blue.mp4");
    ffmpeg(["-f", "lavfi", "-i", `color=c=${BLUE}:s=320x568:r=${FPS}:d=${SOURCE_SECS}`, "-f", "lavfi", "-i", `sine=frequency=330:duration=${SOURCE_SECS}`,
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source]);
    logo = join(work, "logo.png");
    ffmpeg(["-f", "lavfi", "-i", "color=c=0xff0000:s=64x64", "-frames:v", "1", logo]);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
    const form = defaultForm();
    const config = JSON.stringify(pipelineConfig({ ...form, range: [0, SOURCE_SECS], captions: { ...form.captions, enabled: false } }, null));
    const data = join(app.dataHome, APP_ID);
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(data, "brolvek.db"), [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES ('video-blue', 'blue.mp4', 'file', ${sql(source)}, ${sql(source)}, ${SOURCE_SECS}, 320, 568, ${FPS}, 1000)`,
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES ('job-blue', 'video-blue', 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(clipId)}, 'video-blue', 'job-blue', 'Blue', 'A blue clip', 0.9, 'rendered', ${sql(JSON.stringify([CLIP]))}, ${sql(source)})`,
    ].join(";\n")]);
    const words = WORDS.map(([word, start_ms, end_ms]) => ({ word, start_ms, end_ms, probability: 0.9 }));
    const segments = [words.slice(0, 4), words.slice(4)].map((w) => ({ text: w.map((x) => x.word).join(" "), start_ms: w[0]!.start_ms, end_ms: w[w.length - 1]!.end_ms, words: w }));
    mkdirSync(join(data, "artifacts", "video-blue"), { recursive: true });
    writeFileSync(join(data, "artifacts", "video-blue", "transcript.json"), JSON.stringify({ version: 1, language: "english", segments }));
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  async function openEditor(): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport: { width: 1440, height: 900 }, locale: "en-US" });
    await context.addInitScript(() => localStorage.setItem("brolvek-tutorials", JSON.stringify({ editor: true })));
    const page = await context.newPage();
    watchConsoleErrors(page, "editor", consoleErrors);
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|open"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(logo) }),
    );
    await page.goto(new URL(`/editor?clip=${clipId}`, app.url).toString());
    await page.getByTestId("editor-workspace").waitFor();
    await expect.poll(() => page.getByTestId("editor-video").evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(2);
    return page;
  }

  /** Exports through the header's button; while the render runs, keeps a copy of every subtitle script it uses. */
  async function exportTo(page: Page, name: string): Promise<{ file: string; scripts: string[] }> {
    const output = join(work, name);
    await page.route(
      (url) => decodeURIComponent(url.pathname).endsWith("/ipc/plugin:dialog|save"),
      (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(output) }),
    );
    const renderDir = join(app.dataHome, APP_ID, "cache", "export", clipId);
    const scripts = new Map<string, string>();
    let watching = true;
    const watch = (async () => {
      while (watching) {
        if (existsSync(renderDir))
          for (const f of readdirSync(renderDir).filter((n) => n.endsWith(".ass"))) {
            try {
              const text = readFileSync(join(renderDir, f), "utf8");
              if (text.includes("[Events]") && text.endsWith("\n")) scripts.set(f, text);
            } catch {
              /* removed as the render ended */
            }
          }
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    await exportFromEditor(page);
    watching = false;
    await watch;
    return { file: `${output}.mp4`, scripts: [...scripts.values()] };
  }

  async function openTool(page: Page, id: string): Promise<void> {
    if ((await page.getByTestId(`editor-tool-${id}`).getAttribute("aria-expanded")) !== "true") await page.getByTestId(`editor-tool-${id}`).click();
  }

  async function pressTimeline(page: Page, fraction: number): Promise<void> {
    const box = (await page.getByTestId("timeline-tracks").boundingBox())!;
    await page.mouse.click(box.x + box.width * fraction, box.y + box.height - 30);
  }

  it("shows every overlay in the exported frames and nothing else changes", async () => {
    const page = await openEditor();
    const plain = await exportTo(page, "plain");
    expect(plain.scripts).toEqual([]);

    // A caption over the whole clip.
    await openTool(page, "captions");
    await page.getByTestId("caption-card-bold").click();
    await expect.poll(() => page.getByTestId("lane-caption").count()).toBe(1);
    await pressTimeline(page, 0.1);
    await page.getByTestId("caption-overlay").waitFor();

    // A text, typed in place.
    await openTool(page, "text");
    await page.getByTestId("text-card-clean").click();
    const text = page.getByTestId("text-overlay");
    await text.dblclick();
    await page.getByTestId("text-overlay-input").fill(TYPED);
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => text.textContent()).toContain("שלום");

    // A logo over the whole clip at half opacity.
    await page.keyboard.press("Escape");
    await openTool(page, "watermark");
    await page.getByTestId("watermark-upload").click();
    await page.getByTestId("watermark-card").first().click();
    await page.getByTestId("watermark-overlay").click();
    await page.getByTestId("watermark-toolbar").getByTestId("overlay-edit").click();
    await page.getByTestId("watermark-opacity").evaluate((el: HTMLInputElement) => {
      el.value = "50";
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.getByRole("button", { name: "Done" }).click();

    // Black and white over the first half only: split in the middle, select the first segment.
    await pressTimeline(page, 0.5);
    await page.getByTestId("timeline-split").click();
    await expect.poll(() => page.getByTestId("timeline-segment").count()).toBe(2);
    await pressTimeline(page, 0.25);
    await expect.poll(() => page.getByTestId("timeline-segment").first().getAttribute("data-selected")).toBe("true");
    await openTool(page, "color");
    await page.getByTestId("color-card-bw").click();
    await pressTimeline(page, 0.1);
    await expect.poll(() => page.getByTestId("color-layer").getAttribute("data-effect")).toBe("bw");
    await text.click();
    await page.getByTestId("text-toolbar").waitFor();
    pictureOnFailure(page, "overlays");
    await page.getByTestId("text-toolbar").getByTestId("overlay-edit").click();
    await page.getByTestId("text-style-dialog").waitFor();
    pictureOnFailure(page, "text-style");
    await page.getByRole("button", { name: "Done" }).click();
    await page.keyboard.press("Escape");

    const dressed = await exportTo(page, "dressed");

    // A card dropped on the second segment adds its look over that segment only. Escape
    // closes the open menu, a second one clears the selection; then the colour menu again.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await openTool(page, "color");
    // What the page saw of the pointer, told when a try marks nothing.
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { seenPointer: string[] }).seenPointer = []);
      for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel", "click"])
        window.addEventListener(type, (e) => seen.push(`${type} ${(e.target as HTMLElement).dataset?.testid ?? (e.target as HTMLElement).tagName} ${(e as PointerEvent).clientX},${(e as PointerEvent).clientY}`), true);
    });
    // Boxes are measured afresh for each try: under load the page can still be
    // settling after the export; a try that marks nothing is let go over the card,
    // whose click then belongs to the drag.
    const ring = page.locator("[data-testid=timeline-drop-target][data-drop-hint]");
    // With text selected under the card, a press there would start the browser's
    // own drag of the selection and take the pointer away.
    await page.evaluate(() => getSelection()!.selectAllChildren(document.body));
    await vi.waitFor(
      async () => {
        const card = (await page.getByTestId("color-card-vivid").boundingBox())!;
        const second = (await page.getByTestId("timeline-segment").nth(1).boundingBox())!;
        await page.evaluate(() => ((window as unknown as { seenPointer: string[] }).seenPointer.length = 0));
        await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2);
        await page.mouse.down();
        await page.mouse.move(second.x + second.width / 2, second.y + second.height / 2, { steps: 8 });
        const marked = await ring.getAttribute("data-span", { timeout: 3000 }).catch(() => null);
        if (marked === "1") return;
        const seen = await page.evaluate(() => (window as unknown as { seenPointer: string[] }).seenPointer.slice(-12));
        await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2, { steps: 4 });
        await page.mouse.up();
        throw new Error(`the drop ring marks ${marked} instead of the second segment ${JSON.stringify(second)}; the page saw ${JSON.stringify(seen)}`);
      },
      { timeout: 30_000, interval: 200 },
    );
    await page.mouse.up();
    type Draft = { segments: { start_ms: number; end_ms: number }[]; colorFx: { effect: string; start: number; end: number }[] };
    const draft = async () => (await invokeIn<{ draft: Draft } | null>(page, "get_clip_draft", { clipId })).value?.draft;
    await expect.poll(async () => (await draft())?.colorFx.length).toBe(2);
    const [first, rest] = (await draft())!.segments.map((x) => x.end_ms - x.start_ms);
    expect((await draft())!.colorFx).toEqual([
      { effect: "bw", start: 0, end: first },
      { effect: "vivid", start: first, end: first! + rest! },
    ]);
    await page.context().close();

    // The text went to the renderer as text: drawn as typed, no event of its own making.
    const texts = dressed.scripts.filter((s) => s.includes("Style: T0,"));
    expect(texts.length).toBe(1);
    const events = texts[0]!.split("\n").filter((l) => l.startsWith("Dialogue:"));
    // One event per wrapped line, split at spaces.
    expect(events.map((e) => drawnText(e.split(",").slice(9).join(","))).join(" ")).toBe(TYPED);
    expect(dressed.scripts.some((s) => s.includes("Style: Cap,") && /COUNTS/.test(s))).toBe(true);

    // At 4.5 s, past the black-and-white half, the second caption page and the text show.
    const late = [frameAt(plain.file, 4.5), frameAt(dressed.file, 4.5)] as const;
    expect(bandDifference(late[0], late[1], 0.76, 0.88)).toBeGreaterThan(4); // the caption band
    expect(bandDifference(late[0], late[1], 0.45, 0.55)).toBeGreaterThan(4); // the text
    expect(bandDifference(late[0], late[1], 0.2, 0.3)).toBeLessThan(1); // nothing else

    // The look lowers the saturation over its range only.
    const half = (CLIP.end_ms - CLIP.start_ms) / 2000;
    const plainSat = saturation(plain.file, 0.2, half - 0.2);
    expect(saturation(dressed.file, 0.2, half - 0.2)).toBeLessThan(plainSat * 0.2);
    // The rest keeps its colour (less the white letters and the red logo).
    expect(saturation(dressed.file, half + 0.2, 2 * half - 0.2)).toBeGreaterThan(plainSat * 0.7);

    // The logo: centred at 85 % across and 8 % down, 12 % of the width, red over blue at half opacity.
    const [before, after] = late;
    const at = pixel(after, after.w * 0.85, after.h * 0.08);
    const under = pixel(before, before.w * 0.85, before.h * 0.08);
    expect(Math.abs(at[0]! - (255 + under[0]!) / 2)).toBeLessThan(20);
    expect(Math.abs(at[2]! - under[2]! / 2)).toBeLessThan(20);
    const outside = pixel(after, after.w * (0.85 - 0.12), after.h * 0.08);
    expect(outside.map((v, i) => Math.abs(v - pixel(before, before.w * (0.85 - 0.12), before.h * 0.08)[i]!)).every((d) => d < 12)).toBe(true);
    expect(consoleErrors).toEqual([]);
  }, 420_000);

  it("centres a text with a word wider than the frame on the frame, as the renderer draws it", async () => {
    const page = await openEditor();
    if (await page.getByTestId("resume-dialog").isVisible()) await page.getByTestId("resume-original").click();
    await openTool(page, "text");
    await page.getByTestId("text-card-clean").click();
    const text = page.getByTestId("text-overlay");
    await text.dblclick();
    await page.getByTestId("text-overlay-input").fill("Visit https://example.com/a-path-far-wider-than-any-frame now");
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => text.textContent()).toContain("now");
    // The long line's middle against the frame's: the renderer wraps at the
    // spaces and centres every line, the one wider than the frame overflowing
    // on both sides.
    const offset = await text.evaluate((el) => {
      const frame = document.querySelector("[data-testid=editor-preview-frame]")!.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const widest = [...range.getClientRects()].reduce((a, b) => (b.width > a.width ? b : a));
      return widest.width > frame.width ? widest.left + widest.width / 2 - (frame.left + frame.width / 2) : null;
    });
    expect(offset).not.toBeNull();
    expect(Math.abs(offset!)).toBeLessThan(3);
    await page.context().close();
  }, 120_000);
});
