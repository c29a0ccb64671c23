// The settings page against the real backend: the API key set and tested
// against the test model server standing in for the cloud, the default model
// chosen, a calibration run from the performance section, disk use shown and
// the cache cleared.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invokeIn, launchBrowser, newSessionContext, startApp, watchConsoleErrors, watchPolicyViolations, type RunningApp } from "./support";
import { pictureOnFailure } from "./pictures";
import type { Browser } from "playwright-core";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };
const APP_ID = "com.dasko.brolvek";
const SERVER = resolve(__dirname, "../../build/tests/servers/brolvek_llm_test_server");
const KEY = "sk-proj-e2eSettingsKey7f3q";

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => done(port));
    });
  });
}

/** The test model server as the cloud API, answering every request. */
async function startCloud(dir: string): Promise<{ url: string; record: string; child: ChildProcess }> {
  const script = join(dir, "cloud.json");
  const record = join(dir, "cloud.jsonl");
  const model = join(dir, "model.gguf");
  writeFileSync(model, "test model");
  writeFileSync(
    script,
    JSON.stringify({
      replies: [{ status: 200, body: JSON.stringify({ object: "list", data: [] }) }],
    }),
  );
  const port = await freePort();
  const child = spawn(SERVER, ["--script", script, "--record", record, "--", "-m", model, "--port", String(port)], { stdio: "ignore" });
  const url = `http://127.0.0.1:${port}`;
  for (let waited = 0; !(await fetch(`${url}/health`).catch(() => null))?.ok; waited += 100) {
    if (waited > 10_000) throw new Error("the test model server did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  return { url, record, child };
}

/** Every file below `dir`. */
function filesBelow(dir: string): string[] {
  return (readdirSync(dir, { recursive: true }) as string[]).map((name) => join(dir, name)).filter((file) => statSync(file).isFile());
}

describe("settings", () => {
  let app: RunningApp;
  let browser: Browser;
  let cloud: Awaited<ReturnType<typeof startCloud>>;
  let page: Page;
  let violations: string[];
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    const work = tempDir("brolvek-settings-");
    cloud = await startCloud(work);
    // No session keyring: the key is sealed in a file, which the test reads for clear text.
    app = await startApp({ BROLVEK_OPENAI_BASE_URL: cloud.url, DBUS_SESSION_BUS_ADDRESS: "", BROLVEK_OPENAI_API_KEY: "", BROLVEK_CPU_MAX_PERCENT: "10" });
    browser = await launchBrowser();
    page = await (await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" })).newPage();
    violations = watchPolicyViolations(page);
    watchConsoleErrors(page, "settings", consoleErrors);
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    await app?.stop();
    cloud?.child.kill();
  });

  it("opens General for an unknown section and sets the theme", async () => {
    await page.goto(new URL("/settings?tab=unknown", app.url).toString());
    const theme = page.getByRole("radiogroup", { name: "Theme" });
    await theme.waitFor();
    await theme.getByRole("radio", { name: "Dark" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("brolvek-dark");
    await theme.getByRole("radio", { name: "Light" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("brolvek-light");
    pictureOnFailure(page, "general");
  });

  it("saves and tests the API key without ever showing or logging it, and chooses the default model", async () => {
    await page.getByTestId("settings-section-keys").click();
    await expect.poll(() => new URL(page.url()).searchParams.get("tab")).toBe("keys");
    const keyBox = page.getByTestId("settings-key");
    const field = keyBox.getByLabel("OpenAI API key");
    await field.fill(KEY);
    await keyBox.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => keyBox.getByTestId("openai-key-saved").textContent()).toBe(`Key saved (ends in ${KEY.slice(-4)})`);

    await keyBox.getByRole("button", { name: "Test key" }).click();
    await expect.poll(() => keyBox.getByText("Connected — your key works.").count(), { timeout: 15_000 }).toBe(1);
    const asked = readFileSync(cloud.record, "utf8").split("\n").filter((line) => line.includes('"path":"/models"'));
    expect(asked).toHaveLength(1);

    // The default model: the first OpenAI model, kept by the backend.
    const picker = page.getByTestId("settings-model");
    await picker.getByTestId("provider-openai").click();
    await expect.poll(async () => (await invokeIn<{ model: { provider: string } }>(page, "default_llm_model")).value.model.provider).toBe("openai");
    expect(await picker.getByTestId("needs-key").count()).toBe(0);
    pictureOnFailure(page, "keys");

    // Replacing starts from an empty field: the stored key is never read back.
    await keyBox.getByRole("button", { name: "Replace" }).click();
    expect(await keyBox.getByLabel("OpenAI API key").inputValue()).toBe("");
    expect(await page.content()).not.toContain(KEY);
    await keyBox.getByRole("button", { name: "Cancel" }).click();
    // Neither the process's log nor any file of the data directory holds the key in clear.
    expect(readFileSync(join(app.dataHome, "stderr.log"), "utf8")).not.toContain(KEY);
    const dataDir = join(app.dataHome, APP_ID);
    const holding = filesBelow(dataDir).filter((file) => statSync(file).size < 50_000_000 && readFileSync(file).includes(KEY));
    expect(holding).toEqual([]);
  }, 60_000);

  it("measures performance from the performance section", async () => {
    await page.getByTestId("settings-section-performance").click();
    const box = page.getByTestId("settings-performance");
    await box.getByTestId("performance-empty").waitFor();
    await box.getByRole("button", { name: "Measure now" }).click();
    const dialog = page.locator("dialog[open]").filter({ has: page.getByTestId("calibration-panel") });
    await dialog.getByRole("button", { name: "Start the test" }).click();
    await dialog.getByTestId("calibration-phase").waitFor();
    pictureOnFailure(page, "performance-running");
    await dialog.getByTestId("calibration-result").waitFor({ timeout: 180_000 });
    await dialog.getByTestId("calibration-panel").getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" }).catch(() => {});
    const rows = box.getByTestId("calibration-results").locator("li");
    // The render and, without the face model file, the built-in detector the faces stage runs.
    await expect.poll(() => rows.count(), { timeout: 10_000 }).toBe(2);
    expect(await rows.allTextContents()).toEqual(
      expect.arrayContaining([expect.stringMatching(/^Rendering.+ · [1-9]\d*x$/), expect.stringMatching(/^Face detection(CPU|GPU)/)]),
    );
    expect(await box.getByTestId("performance-measured").textContent()).toBe("Measured today.");
    pictureOnFailure(page, "performance");
  }, 240_000);

  it("shows disk use and clears the cache", async () => {
    const filmstrips = join(app.dataHome, APP_ID, "cache", "filmstrips");
    mkdirSync(filmstrips, { recursive: true });
    writeFileSync(join(filmstrips, "strip.jpg"), Buffer.alloc(2 * 1024 * 1024, 7));
    await page.getByTestId("settings-section-storage").click();
    const box = page.getByTestId("settings-storage");
    await box.getByTestId("storage-total").waitFor();
    expect(await box.getByTestId("storage-rows").locator("li").count()).toBe(7);
    expect(await box.locator("code").textContent()).toBe(join(app.dataHome, APP_ID));
    pictureOnFailure(page, "storage");
    await box.getByRole("button", { name: "Clear the cache" }).click();
    await expect.poll(() => box.getByTestId("cache-cleared").textContent(), { timeout: 15_000 }).toBe("Freed 2.0 MB.");
    expect(existsSync(filmstrips)).toBe(false);
    await page.getByTestId("settings-section-about").click();
    await page.getByTestId("about-version").waitFor();
    // No update service answers here: a quiet line, and no error anywhere, the console included.
    await expect
      .poll(() => page.getByTestId("update-unreachable").textContent(), { timeout: 30_000 })
      .toBe("Brolvek couldn't reach the update service. It will look again later.");
    expect(await page.getByTestId("update-row").getByRole("alert").count()).toBe(0);
    // This platform downloads nothing: said so, not "All 0 files installed (0 B)".
    await expect
      .poll(() => page.getByTestId("settings-components").textContent())
      .toContain("Nothing needs downloading on this computer");
    // ... and the built-in models it does use are named, each with its licence.
    expect(await page.getByTestId("built-in-models").getByRole("listitem").allTextContents()).toEqual([
      "Whisper tiny.en (OpenAI)hears English speechMIT licence",
      "Silero VAD v5 (Silero)finds the pauses in speechMIT licence",
      "BlazeFace (MediaPipe)finds facesApache-2.0 licence",
      "FaceRecognitionNet (face-api)tells people apart by their facesMIT licence",
    ]);
    pictureOnFailure(page, "about");
    expect(violations).toEqual([]);
    expect(consoleErrors).toEqual([]);
  }, 60_000);
});
