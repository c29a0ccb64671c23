// What a run needs of its model, and what its result says of its speech,
// against the real backend on a fresh data folder:
// - the built-in model without its file: Get Clips says which file goes
//   where and waits for it (in English and in German); a run resumed after
//   the file went fails at once with that reason and offers the settings,
//   not a Retry, until the file is back;
// - German speech heard by the built-in English speech model: the finished
//   run, the video's page and the editor say that its clips come from
//   English guesses, naming the speech model file that would hear German.
import { execFileSync } from "node:child_process";
import { existsSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { APP_ID, installModelServer, makeTalkSource, placeModelFile } from "./talkRun";
import { invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const SMALL = { width: 800, height: 600 };
const SOURCE_SECS = 130;
const MODEL_FILE = "Qwen3.5-9B-UD-Q4_K_XL.gguf";
const SPEECH_MODEL_FILE = "ggml-large-v3-turbo-q5_0.bin";
const SHOTS = join(__dirname, "../test-results/model-readiness");

/** Answers the native open dialog, which a headless run cannot show, with `path`. */
async function answerDialog(page: Page, path: string): Promise<void> {
  await page.route(
    (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open",
    (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path) }),
  );
}

async function open(browser: Browser, app: RunningApp, path: string, options: { viewport?: typeof LARGE; dark?: boolean } = {}): Promise<Page> {
  const context = await newSessionContext(browser, app, { viewport: options.viewport ?? LARGE, locale: "en-US", colorScheme: options.dark ? "dark" : "light" });
  await context.addInitScript(() =>
    localStorage.setItem("brolvek-tutorials", JSON.stringify({ "get-clips": true, "get-clips-configure": true, "video-details": true, editor: true })),
  );
  const page = await context.newPage();
  await page.goto(new URL(path, app.url).toString());
  return page;
}

/** Picks `source` in the wizard and goes on to its second step. */
async function toConfigure(page: Page, source: string): Promise<void> {
  await answerDialog(page, source);
  await page.getByTestId("dropzone").click();
  await expect.poll(() => page.getByTestId("source-name").count()).toBe(1);
  await page.getByTestId("step-counter").waitFor();
  await page.locator("footer .btn-primary").click();
  await expect.poll(() => page.getByTestId("step-counter").textContent()).toMatch(/2/);
}

describe("a run whose model is not there", () => {
  let app: RunningApp;
  let browser: Browser;
  let source: string;
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    source = makeTalkSource(tempDir("brolvek-readiness-"), SOURCE_SECS);
    app = await startApp({ BROLVEK_JOBS: "2" });
    browser = await launchBrowser();
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  const modelPath = () => join(app.dataHome, APP_ID, "assets", "models", MODEL_FILE);

  it("says which file goes where before the run, in English and German, and starts once it is there", async () => {
    const page = await open(browser, app, "/get-clips");
    watchConsoleErrors(page, "readiness", consoleErrors);
    pictureOnFailure(page, "unready");
    await toConfigure(page, source);
    const note = page.getByTestId("model-unready");
    await expect.poll(() => note.textContent()).toContain(MODEL_FILE);
    expect(await note.textContent()).toContain(join(app.dataHome, APP_ID, "assets", "models"));
    const generate = page.getByRole("button", { name: "Get clips" });
    expect(await generate.isDisabled()).toBe(true);
    await page.screenshot({ path: join(SHOTS, "unready-en-1440.png") });
    await page.setViewportSize(SMALL);
    await page.screenshot({ path: join(SHOTS, "unready-en-800.png") });

    expect(await invokeIn(page, "set_ui_locale", { locale: "de" })).toEqual({ status: 200, value: null });
    await page.reload();
    await expect.poll(() => note.textContent()).toContain("Modelldatei");
    expect(await note.textContent()).toContain(MODEL_FILE);
    expect(await page.locator("footer .btn-primary").isDisabled()).toBe(true);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(SHOTS, "unready-de-800-dark.png") });
    expect(await invokeIn(page, "set_ui_locale", { locale: "en" })).toEqual({ status: 200, value: null });

    expect(consoleErrors).toEqual([]);

    // The backend refuses the run too, and stores nothing (its refusal is
    // this test's own call, not the page's).
    const probe = (await invokeIn<Record<string, unknown>>(page, "probe_video", { path: source })).value;
    const refused = await invokeIn<{ message: string; support: boolean }>(page, "create_job", {
      input: { source: { type: "file", ...probe }, pipeline_config: { range: [0, SOURCE_SECS], detection: { genre: "talk", clip_length: [15, 60], prompt: "" }, captions: {}, layout: { ratio: "9:16", mode: "static", quality: "hd" } } },
    });
    expect(refused.status).not.toBe(200);
    expect(refused.value.message).toContain(MODEL_FILE);
    expect(refused.value.support).toBe(false);
    expect(execFileSync("sqlite3", [join(app.dataHome, APP_ID, "brolvek.db"), "SELECT COUNT(*) FROM video"]).toString().trim()).toBe("0");

    // The file put in place: the page sees it without a reload.
    await page.reload();
    await expect.poll(() => note.count()).toBe(1);
    placeModelFile(app.dataHome);
    await expect.poll(() => note.count(), { timeout: 10_000 }).toBe(0);
    expect(await page.getByRole("button", { name: "Get clips" }).isEnabled()).toBe(true);
  }, 120_000);

  it("fails a resumed run at once when the file went meanwhile, with no Retry until it is back", async () => {
    placeModelFile(app.dataHome);
    const page = await open(browser, app, "/videos");
    const probe = (await invokeIn<Record<string, unknown>>(page, "probe_video", { path: source })).value;
    const created = await invokeIn<{ id: string }>(page, "create_job", {
      input: { source: { type: "file", ...probe }, pipeline_config: { range: [0, SOURCE_SECS], detection: { genre: "talk", clip_length: [15, 60], prompt: "" }, captions: {}, layout: { ratio: "9:16", mode: "static", quality: "hd" } } },
    });
    expect(created.status).toBe(200);
    // Left by an exit of the application, while the model file was taken away.
    execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(app.dataHome, APP_ID, "brolvek.db"), `UPDATE job SET status = 'paused', current_stage = 'transcribe' WHERE id = '${created.value.id}'`]);
    renameSync(modelPath(), `${modelPath()}.away`);

    const wizard = await open(browser, app, "/get-clips");
    pictureOnFailure(wizard, "resumed-unready");
    await wizard.getByTestId("resume-view").waitFor();
    await wizard.getByRole("button", { name: "Resume" }).click();
    const alert = wizard.getByTestId("processing-view").getByRole("alert");
    await expect.poll(() => alert.textContent(), { timeout: 30_000 }).toContain(MODEL_FILE);
    await expect.poll(() => wizard.getByRole("link", { name: "Open AI & keys" }).count()).toBe(1);
    expect(await wizard.getByTestId("stage-row").getByRole("button", { name: "Retry" }).count()).toBe(0);
    // Nothing ran: the failure came before the first stage's work.
    const timings = execFileSync("sqlite3", [join(app.dataHome, APP_ID, "brolvek.db"), `SELECT stage || ':' || status FROM stage_timing WHERE job_id = '${created.value.id}'`]).toString().trim();
    expect(timings).toBe("detect:failed");
    await wizard.screenshot({ path: join(SHOTS, "resumed-unready-1440.png") });

    renameSync(`${modelPath()}.away`, modelPath());
    await expect.poll(() => wizard.getByTestId("stage-row").getByRole("button", { name: "Retry" }).count(), { timeout: 10_000 }).toBe(1);
    await invokeIn(wizard, "cancel_pipeline", { jobId: created.value.id });
  }, 120_000);
});

const GERMAN_TALK =
  "Willkommen zurück zur Sendung. Heute sprechen wir über die eine Gewohnheit, die verändert hat, wie unser Team arbeitet. " +
  "Es begann als kleines Experiment an einem Montagmorgen. Niemand erwartete viel davon. " +
  "Drei Wochen später war jede Besprechung kürzer und jede Entscheidung klarer. " +
  "Hier ist der überraschende Teil. Wir haben kein einziges Werkzeug hinzugefügt. Wir haben zwei entfernt. ";

describe("a run of German speech", () => {
  let app: RunningApp;
  let browser: Browser;
  let source: string;

  beforeAll(async () => {
    source = makeTalkSource(tempDir("brolvek-german-"), SOURCE_SECS, { voice: "de", text: GERMAN_TALK, name: "team rede.mp4" });
    const dataHome = tempDir("brolvek-e2e-");
    installModelServer(dataHome);
    // Moments of several lengths: how the English model cuts German speech
    // into segments is its own, and those that fit the clip length are kept.
    const moment = (start: number, end: number) => ({ start_seg: start, end_seg: end, title: `Moment ${start}-${end}`, reason: "a test moment" });
    const moments = [moment(0, 2), moment(0, 4), moment(3, 9), moment(6, 14), moment(10, 24)];
    writeFileSync(
      join(dataHome, APP_ID, "assets", "llm-script.json"),
      JSON.stringify({
        rules: [
          { when: "Analyze the transcript of a longer", reply: { chat: JSON.stringify({ clips: moments }) } },
          { when: "judging finished vertical clips", reply: { chat: '{"score": 0.8}' } },
        ],
        replies: [{ chat: "{}" }],
      }),
    );
    app = await startApp({ BROLVEK_JOBS: "2" }, dataHome);
    browser = await launchBrowser();
  }, 180_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
  });

  it("says on the finished run, the video's page and in the editor that the clips come from English guesses", async () => {
    if (!existsSync(join(app.dataHome, APP_ID, "assets", "bin", "llama-server"))) throw new Error("the test model server is not built");
    const page = await open(browser, app, "/get-clips");
    pictureOnFailure(page, "german-run");
    await toConfigure(page, source);
    const generate = page.getByRole("button", { name: "Get clips" });
    await expect.poll(() => generate.isEnabled()).toBe(true);
    await generate.click();
    await page.getByTestId("finished-view").waitFor({ timeout: 480_000 });
    const finished = page.getByTestId("run-not-english");
    await expect.poll(() => finished.textContent()).toContain(SPEECH_MODEL_FILE);
    expect(await finished.textContent()).toContain(join(app.dataHome, APP_ID, "assets", "models"));
    await page.screenshot({ path: join(SHOTS, "german-finished-1440.png") });

    const job = (await invokeIn<{ id: string; video_id: string; notice: string | null }>(page, "get_active_job", { scope: "clips" })).value;
    expect(job.notice).toBe("not_english");

    await page.getByRole("button", { name: "View clips" }).click();
    const videoNote = page.getByTestId("run-not-english");
    await expect.poll(() => videoNote.textContent()).toContain(SPEECH_MODEL_FILE);
    await page.screenshot({ path: join(SHOTS, "german-video-1440.png") });

    const details = (await invokeIn<{ jobs: { clips: { id: string }[] }[] }>(page, "get_video_details", { videoId: job.video_id })).value;
    const clip = details.jobs[0]?.clips[0];
    expect(clip).toBeTruthy();
    expect(await invokeIn(page, "set_ui_locale", { locale: "de" })).toEqual({ status: 200, value: null });
    const editor = await open(browser, app, `/editor?clip=${encodeURIComponent(clip!.id)}`, { viewport: SMALL });
    const editorNote = editor.getByTestId("editor-not-english");
    await expect.poll(() => editorNote.textContent(), { timeout: 60_000 }).toContain(SPEECH_MODEL_FILE);
    expect(await editorNote.textContent()).toContain("Englisch");
    await editor.screenshot({ path: join(SHOTS, "german-editor-de-800.png") });
    await editorNote.getByRole("button").click();
    await expect.poll(() => editorNote.count()).toBe(0);
    expect(await invokeIn(editor, "set_ui_locale", { locale: "en" })).toEqual({ status: 200, value: null });
  }, 600_000);
});
