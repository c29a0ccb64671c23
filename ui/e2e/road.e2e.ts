// The Get Clips road in a web browser against the real backend, where no
// native file dialog exists: a local video added by its typed path or a page
// drop, the gallery's score colours, the clip menu's way into the editor, the
// cloud API key field, and the things the user came for kept in view on a
// small window.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const APP_ID = "com.dasko.brolvek";
const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };
const GOOD_KEY = "sk-test-good-key-7d1f";

function ffmpeg(args: string[]): void {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

function makeVideo(path: string, size: string, seconds: number): string {
  ffmpeg([
    "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path,
  ]);
  return path;
}

const sql = (text: string) => `'${text.replaceAll("'", "''")}'`;

/** A cloud API that knows one key: its model list answers that key and refuses any other. */
function startCloudApi(): Promise<Server> {
  const server = createServer((request, response) => {
    const good = request.headers.authorization === `Bearer ${GOOD_KEY}`;
    response.writeHead(good ? 200 : 401, { "Content-Type": "application/json" });
    response.end(good ? JSON.stringify({ object: "list", data: [] }) : JSON.stringify({ error: { message: "Incorrect API key provided", code: "invalid_api_key" } }));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

describe("the Get Clips road in a web browser", () => {
  let app: RunningApp;
  let browser: Browser;
  let cloud: Server;
  let work: string;
  let source: string;
  const consoleErrors: string[] = [];
  const ids = { video: "video-road", job: "job-road", clips: ["clip-93", "clip-85", "clip-61"] };

  beforeAll(async () => {
    work = tempDir("brolvek-road-");
    source = makeVideo(join(work, "road talk.mp4"), "640x360", 8);
    cloud = await startCloudApi();
    app = await startApp({ BROLVEK_OPENAI_BASE_URL: `http://127.0.0.1:${(cloud.address() as AddressInfo).port}` });
    browser = await launchBrowser();

    // A finished run with three rendered clips, one in each score band.
    const clipsDir = join(app.dataHome, APP_ID, "clips");
    mkdirSync(clipsDir, { recursive: true });
    const config = JSON.stringify(pipelineConfig({ ...defaultForm(), range: [0, 8] }, null));
    const rows = [
      `INSERT INTO video (id, title, source_type, source_path, local_path, duration_secs, width, height, fps, file_size_bytes) VALUES (${sql(ids.video)}, 'road talk.mp4', 'file', ${sql(source)}, ${sql(source)}, 8, 640, 360, 25, 1000)`,
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, started_at, completed_at) VALUES (${sql(ids.job)}, ${sql(ids.video)}, 'get-clips', ${sql(config)}, 'completed', datetime('now'), datetime('now'))`,
      ...[0.93, 0.85, 0.61].map((score, i) => {
        const output = makeVideo(join(clipsDir, `${ids.clips[i]}.mp4`), "360x640", 2);
        const segments = JSON.stringify([{ start_ms: i * 2000, end_ms: i * 2000 + 2000 }]);
        return `INSERT INTO clip (id, video_id, job_id, title, description, score, status, segments, output_path) VALUES (${sql(ids.clips[i]!)}, ${sql(ids.video)}, ${sql(ids.job)}, ${sql(`Moment ${i + 1}`)}, 'A moment of the talk', ${score}, 'rendered', ${sql(segments)}, ${sql(output)})`;
      }),
    ];
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), rows.join(";\n")]);
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    cloud?.close();
  });

  async function open(path: string, viewport = LARGE): Promise<Page> {
    const context = await newSessionContext(browser, app, { viewport, locale: "en-US" });
    // The tours seen and the seeded run's result acknowledged, as by a returning user.
    await context.addInitScript((finished) => {
      localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true, "get-clips-configure": true, "video-details": true, editor: true }));
      localStorage.setItem("brolvek-getclips-dismissed-job", finished);
    }, ids.job);
    const page = await context.newPage();
    watchConsoleErrors(page, path, consoleErrors);
    await page.goto(new URL(path, app.url).toString());
    return page;
  }

  const sourceError = (page: Page) => page.getByRole("alert").first().textContent();

  it("adds a local video by its typed path where no file dialog exists, and says plainly what is wrong with a bad one", async () => {
    const page = await open("/get-clips");
    await page.getByTestId("dropzone").click();
    await expect.poll(() => page.getByTestId("no-dialog").textContent()).toContain("running in a web browser");
    // The path field has the focus, ready for the path.
    expect(await page.getByTestId("source-link").evaluate((el) => el === document.activeElement)).toBe(true);
    pictureOnFailure(page, "no-dialog");

    const field = page.getByTestId("source-link");
    const refused: Array<[string, RegExp]> = [
      [join(work, "missing.mp4"), /couldn't find “missing\.mp4”/],
      [join(work, "notes.txt"), /can't use that file type/],
      ["road talk.mp4", /full path, starting with \//],
      [`${work}/folder.mp4`, /couldn't read this video file/],
      [join(work, "fake.mp4"), /couldn't read this video file/],
    ];
    mkdirSync(join(work, "folder.mp4"), { recursive: true });
    writeFileSync(join(work, "notes.txt"), "not a video");
    writeFileSync(join(work, "fake.mp4"), "not a video either");
    for (const [typed, message] of refused) {
      await field.fill(typed);
      await field.press("Enter");
      await expect.poll(() => sourceError(page), { message: typed }).toMatch(message);
      expect(await page.getByTestId("source-name").count()).toBe(0);
    }

    // A file: address works as well as the path itself.
    await field.fill(`file://${encodeURI(source)}`);
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => page.getByTestId("source-name").textContent()).toBe("road talk.mp4");
    // The backend now lets the page show the file it checked.
    await expect.poll(() => page.locator("video").first().evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThan(0);
    pictureOnFailure(page, "typed-path");
    await page.context().close();
  });

  it("takes a file dropped on the page when the drop says where it is, and otherwise says why not", async () => {
    const page = await open("/get-clips");
    await page.getByTestId("dropzone").waitFor();
    const drop = (what: { path?: string; file?: boolean }) =>
      page.evaluate(({ path, file }) => {
        const data = new DataTransfer();
        if (path) data.setData("text/uri-list", `file://${encodeURI(path)}`);
        if (file) data.items.add(new File(["x"], "talk.mp4", { type: "video/mp4" }));
        const target = document.querySelector('[data-testid="dropzone"]')!;
        for (const type of ["dragenter", "dragover"]) target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
        return target.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
      }, what);
    // The page keeps the drop: the browser does not leave to show the file.
    expect(await drop({ file: true })).toBe(false);
    await expect.poll(() => sourceError(page)).toContain("doesn't tell Brolvek where a dropped file is stored");
    expect(page.url()).toContain("/get-clips");
    await drop({ path: source });
    await expect.poll(() => page.getByTestId("source-name").textContent()).toBe("road talk.mp4");
    await page.context().close();
  });

  it("saves a clip, and every clip, where no save dialog exists: the user types where they go", async () => {
    const page = await open(`/videos/${ids.video}`);
    const prompt = page.getByTestId("typed-path");
    const card = page.getByTestId("clip-card").first();
    await card.hover();
    await card.locator("summary").first().click();
    await card.getByRole("button", { name: "Download", exact: true }).click();
    await prompt.waitFor();
    expect(await prompt.textContent()).toContain("Brolvek can't open a save dialog here: it's running in a web browser.");
    // A path that is not a full one is refused in the prompt itself.
    await prompt.getByTestId("typed-path-field").fill("Videos/moment.mp4");
    await prompt.getByTestId("typed-path-confirm").click();
    expect(await prompt.getByRole("alert").textContent()).toContain("starting with /");
    const one = join(work, "saved moment.mp4");
    await prompt.getByTestId("typed-path-field").fill(one);
    await prompt.getByTestId("typed-path-confirm").click();
    await expect.poll(() => page.getByText(`Saved to ${one}`).count()).toBe(1);
    expect(readFileSync(one).equals(readFileSync(join(app.dataHome, APP_ID, "clips", `${ids.clips[0]}.mp4`)))).toBe(true);

    // A file of the user's at the typed path is replaced only once they say so.
    const mine = join(work, "mine.mp4");
    writeFileSync(mine, "the user's own file");
    await card.hover();
    await card.locator("summary").first().click();
    await card.getByRole("button", { name: "Download", exact: true }).click();
    await prompt.getByTestId("typed-path-field").fill(mine);
    await prompt.getByTestId("typed-path-confirm").click();
    await expect.poll(() => prompt.getByRole("alert").textContent()).toBe("“mine.mp4” already exists there. Saving replaces it.");
    expect(readFileSync(mine, "utf8")).toBe("the user's own file");
    expect(await prompt.getByTestId("typed-path-confirm").textContent()).toBe("Replace");
    await prompt.getByTestId("typed-path-confirm").click();
    await expect.poll(() => page.getByText(`Saved to ${mine}`).count()).toBe(1);
    expect(readFileSync(mine).equals(readFileSync(one))).toBe(true);

    const folder = join(work, "all clips");
    mkdirSync(folder);
    await page.getByRole("button", { name: "Download all" }).click();
    await prompt.waitFor();
    expect(await prompt.textContent()).toContain("Brolvek can't open a folder dialog here");
    await prompt.getByTestId("typed-path-field").fill(folder);
    await prompt.getByTestId("typed-path-confirm").click();
    await expect.poll(() => page.getByText(`Saved 3 clips to ${folder}.`).count()).toBe(1);
    expect(readdirSync(folder)).toHaveLength(3);

    // Cancelling the prompt saves nothing and says nothing.
    await page.getByRole("button", { name: "Download all" }).click();
    await prompt.getByRole("button", { name: "Cancel" }).click();
    await prompt.waitFor({ state: "detached" });
    expect(readdirSync(folder)).toHaveLength(3);
    await page.context().close();
  });

  it("colours each score band of the gallery, in both themes", async () => {
    const page = await open(`/videos/${ids.video}`);
    await expect.poll(() => page.getByTestId("clip-score").count()).toBe(3);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), `brolvek-${theme}`);
      const colours = await page.getByTestId("clip-score").evaluateAll((badges) => {
        // The colour a theme variable resolves to, drawn the same way as a badge's background.
        const resolve = (variable: string) => {
          const probe = document.createElement("span");
          probe.style.backgroundColor = `var(${variable})`;
          document.body.append(probe);
          const colour = getComputedStyle(probe).backgroundColor;
          probe.remove();
          return colour;
        };
        return {
          badges: badges.map((b) => [b.textContent, getComputedStyle(b).backgroundColor]),
          expected: ["--color-success", "--color-primary", "--color-warning"].map(resolve),
        };
      });
      expect(colours.badges, theme).toEqual([
        ["93", colours.expected[0]],
        ["85", colours.expected[1]],
        ["61", colours.expected[2]],
      ]);
      // Green and amber, whatever the theme makes of the primary colour between them.
      expect(colours.expected[0], theme).not.toBe(colours.expected[2]);
    }
    await page.context().close();
  });

  it("opens the editor from a clip's menu, and the editor's page always leads back", async () => {
    const page = await open(`/videos/${ids.video}`);
    const card = page.getByTestId("clip-card").first();
    await card.hover();
    await card.getByRole("button", { name: "Clip actions" }).or(card.locator("summary")).first().click();
    await card.getByRole("button", { name: "Export", exact: true }).waitFor();
    await card.getByText("Edit", { exact: true }).click();
    await expect.poll(() => new URL(page.url()).search).toBe(`?clip=${ids.clips[0]}`);
    await page.getByTestId("editor-workspace").waitFor();
    await page.context().close();

    const editor = await open(`/editor?clip=${ids.clips[1]}`);
    await editor.getByTestId("editor-back").click();
    await expect.poll(() => new URL(editor.url()).pathname).toBe(`/videos/${ids.video}`);
    await editor.getByTestId("clip-card").first().waitFor();
    await editor.goto(new URL("/editor?clip=no-such-clip", app.url).toString());
    await editor.getByTestId("editor-back").click();
    await expect.poll(() => new URL(editor.url()).pathname).toBe("/videos");
    await editor.context().close();
  });

  it("saves the cloud API key on Enter, never shows it again, tests, replaces and removes it", async () => {
    const page = await open("/get-clips?step=configure");
    await page.getByTestId("provider-openai").click();
    const field = page.getByTestId("openai-key-field");
    const input = field.locator('input[type="password"]');
    await input.waitFor();
    // No key yet: entry mode without Cancel.
    expect(await field.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    await input.fill(`  ${GOOD_KEY}  `);
    await input.press("Enter");
    await expect.poll(() => field.getByTestId("openai-key-saved").textContent()).toBe("Key saved (ends in 7d1f)");
    expect(await page.content()).not.toContain(GOOD_KEY);

    await field.getByRole("button", { name: "Test key" }).click();
    await expect.poll(() => field.getByText("Connected — your key works.").count()).toBe(1);
    pictureOnFailure(page, "key-stored");

    // Replacing offers Cancel, which keeps the stored key.
    await field.getByRole("button", { name: "Replace" }).click();
    await field.locator('input[type="password"]').fill("sk-wrong-0000");
    await field.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => field.getByTestId("openai-key-saved").textContent()).toBe("Key saved (ends in 7d1f)");
    // A wrong key is stored, and its test says so.
    await field.getByRole("button", { name: "Replace" }).click();
    await field.locator('input[type="password"]').fill("sk-wrong-0000");
    await field.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => field.getByTestId("openai-key-saved").textContent()).toBe("Key saved (ends in 0000)");
    await field.getByRole("button", { name: "Test key" }).click();
    await expect.poll(() => field.getByRole("alert").count()).toBe(1);

    await field.getByRole("button", { name: "Remove" }).click();
    await field.locator('input[type="password"]').waitFor();
    expect((await invokeIn<{ present: boolean }>(page, "openai_key_status")).value.present).toBe(false);
    expect(await field.getByRole("button", { name: "Cancel" }).count()).toBe(0);

    await field.getByRole("button", { name: "How do I get a key?" }).click();
    const help = page.getByTestId("api-key-help");
    await expect.poll(() => help.evaluate((el) => el.closest("dialog")!.open)).toBe(true);
    pictureOnFailure(page, "key-help");
    await help.getByRole("button", { name: "Close", exact: true }).click();
    await expect.poll(() => help.evaluate((el) => el.closest("dialog")!.open)).toBe(false);
    await page.context().close();
  });

  it("keeps the gallery, and a running job's progress bar and Cancel, in view at 800x600", async () => {
    const page = await open(`/videos/${ids.video}`, SMALL);
    const gallery = page.getByTestId("clip-gallery");
    await gallery.waitFor();
    const galleryTop = (await gallery.boundingBox())!.y;
    expect(galleryTop).toBeLessThan(SMALL.height - 150);
    pictureOnFailure(page, "gallery");
    await page.context().close();

    // A run in its last stage, as the page finds it when reopened.
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"),
      `INSERT INTO job (id, video_id, kind, pipeline_config, status, current_stage, started_at) SELECT 'job-running', ${sql(ids.video)}, 'get-clips', pipeline_config, 'running', 'render', datetime('now') FROM job WHERE id = ${sql(ids.job)}`]);
    const processing = await open("/get-clips", SMALL);
    await processing.getByTestId("processing-view").waitFor();
    for (const id of ["overall-progress"]) {
      const box = (await processing.getByTestId(id).boundingBox())!;
      expect(box.y + box.height, id).toBeLessThanOrEqual(SMALL.height);
    }
    const cancel = (await processing.getByTestId("processing-view").getByRole("button", { name: "Cancel", exact: true }).boundingBox())!;
    expect(cancel.y + cancel.height).toBeLessThanOrEqual(SMALL.height);
    // The current stage is scrolled into the list's view.
    const current = (await processing.locator('[data-testid="stage-row"][data-state="current"]').boundingBox())!;
    const list = (await processing.getByTestId("stage-list").boundingBox())!;
    expect(current.y).toBeGreaterThanOrEqual(list.y - 1);
    expect(current.y + current.height).toBeLessThanOrEqual(list.y + list.height + 1);
    pictureOnFailure(processing, "processing");
    await processing.context().close();
  });

  it("answers the unread count without a support service with 0, and loads its pages without a console error", async () => {
    const page = await open("/videos");
    const [answer] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/ipc/support_unread_count")), page.reload()]);
    expect(answer.status()).toBe(200);
    expect(await answer.json()).toBe(0);
    for (const path of ["/videos", "/get-clips", `/videos/${ids.video}`]) {
      const before = consoleErrors.length;
      await page.goto(new URL(path, app.url).toString());
      await page.getByTestId("page-title").waitFor();
      await page.waitForLoadState("networkidle");
      expect(consoleErrors.slice(before), path).toEqual([]);
    }
    await page.context().close();
  });
});
