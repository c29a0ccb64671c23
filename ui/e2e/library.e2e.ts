// The library against the real backend: a song imported with a trim and a
// footage file imported muted, described and tagged, then found again by tag
// and by search, and deleted.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { basename, join } from "node:path";
import type { Page, Route } from "playwright-core";
import { describe, expect, it } from "vitest";
import { invokeIn, launchBrowser, newSessionContext, startApp, useServedApp, watchConsoleErrors, watchPolicyViolations } from "./support";
import { pictureOnFailure } from "./pictures";
import { tempDir } from "./tempDirs";

const LARGE = { width: 1440, height: 900 };

function ffmpeg(args: string[]): void {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args]);
}

function probeSecs(path: string): number {
  return Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path]).toString());
}

/** The next native open dialog answers `path`. */
async function answerDialog(page: Page, path: string): Promise<void> {
  await page.unroute((url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open");
  await page.route(
    (url) => decodeURIComponent(url.pathname) === "/ipc/plugin:dialog|open",
    (route: Route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(path) }),
  );
}

interface Row {
  id: string;
  name: string;
  path: string;
  tags: string[];
  duration_ms: number | null;
  muted: boolean;
}

describe("library", () => {
  const served = useServedApp();

  it("imports a trimmed song and muted footage, tags, filters, searches and deletes them", async () => {
    const work = tempDir("brolvek-library-");
    const song = join(work, "sunny walk.mp3");
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:a", "libmp3lame", song]);
    const footage = join(work, "city lights.mp4");
    ffmpeg([
      "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i", "sine=frequency=660:duration=6",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", footage,
    ]);

    const context = await newSessionContext(served.browser, served.app, { viewport: LARGE, locale: "en-US" });
    const page = await context.newPage();
    const violations = watchPolicyViolations(page);
    await page.goto(new URL("/library?tab=nothing", served.app.url).toString());
    // An unknown tab opens the fonts, where the built-in families have no remove button.
    await page.getByTestId("fonts-tab").waitFor();
    await expect.poll(() => page.getByTestId("font-card").count()).toBeGreaterThan(0);
    expect(await page.getByRole("button", { name: "Remove font" }).count()).toBe(0);

    await page.getByTestId("library-tab-songs").click();
    expect(new URL(page.url()).searchParams.get("tab")).toBe("songs");
    const songs = page.getByTestId("media-tab-song");
    await songs.waitFor();
    pictureOnFailure(page, "songs-start");

    // A song, trimmed to 0:02..0:20.
    await songs.getByRole("button", { name: "Add song" }).click();
    const dialog = page.getByTestId("add-media-dialog").filter({ visible: true });
    await answerDialog(page, song);
    await dialog.getByTestId("add-media-drop").click();
    await expect.poll(() => dialog.getByTestId("picked-label").textContent()).toBe("sunny walk.mp3");
    expect(await dialog.getByTestId("trim-badge").textContent()).toBe("Everything");
    const start = dialog.locator('[data-thumb="start"]');
    await start.focus();
    await start.press("ArrowRight");
    await start.press("ArrowRight");
    expect(await dialog.getByTestId("trim-badge").textContent()).toBe("0:18 selected");
    pictureOnFailure(page, "add-song");
    await dialog.getByRole("button", { name: "Add", exact: true }).click();

    // The new song opens in the edit dialog.
    const edit = page.getByTestId("edit-dialog").filter({ visible: true });
    await edit.waitFor({ timeout: 60_000 });
    await edit.getByLabel("Name").fill("  Sunny walk  ");
    await edit.getByLabel("Description").fill("A bright tune for travel moments");
    const tagField = edit.getByLabel("Tags");
    await tagField.fill("calm");
    await tagField.press("Enter");
    await tagField.fill("travel,");
    await tagField.fill("calm");
    await tagField.press("Enter");
    pictureOnFailure(page, "edit-song");
    await edit.getByRole("button", { name: "Save" }).click();
    await edit.waitFor({ state: "hidden" });

    const cards = songs.getByTestId("asset-card");
    await expect.poll(() => cards.filter({ hasText: "Sunny walk" }).count()).toBe(1);
    const stored = await invokeIn<Row[]>(page, "list_assets_page", { kind: "song", offset: 0, limit: 50, query: "Sunny", tags: [] });
    expect(stored.value).toHaveLength(1);
    expect(stored.value[0]).toMatchObject({ name: "Sunny walk", tags: ["calm", "travel"] });
    expect(stored.value[0]!.duration_ms! / 1000).toBeCloseTo(18, 0);
    expect(probeSecs(stored.value[0]!.path)).toBeCloseTo(18, 0);

    // Footage, muted by default.
    await page.getByTestId("library-tab-footage").click();
    const broll = page.getByTestId("media-tab-footage");
    await broll.waitFor();
    await broll.getByRole("button", { name: "Add B-roll" }).click();
    await answerDialog(page, footage);
    const footageDialog = page.getByTestId("add-media-dialog").filter({ visible: true });
    await footageDialog.getByTestId("add-media-drop").click();
    await expect.poll(() => footageDialog.getByTestId("picked-label").textContent()).toBe("city lights.mp4");
    expect(await footageDialog.getByRole("checkbox", { name: /Mute sound/ }).isChecked()).toBe(true);
    await footageDialog.getByRole("button", { name: "Add", exact: true }).click();
    const editFootage = page.getByTestId("edit-dialog").filter({ visible: true });
    await editFootage.waitFor({ timeout: 60_000 });
    await editFootage.getByLabel("Tags").fill("city");
    await editFootage.getByLabel("Tags").press("Enter");
    await editFootage.getByRole("button", { name: "Save" }).click();
    await editFootage.waitFor({ state: "hidden" });
    const footageCards = broll.getByTestId("asset-card");
    await expect.poll(() => footageCards.filter({ hasText: "city lights" }).count()).toBe(1);
    const clip = await invokeIn<Row[]>(page, "list_assets_page", { kind: "footage", offset: 0, limit: 50, query: "city lights", tags: [] });
    expect(clip.value[0]).toMatchObject({ muted: true, tags: ["city"] });
    pictureOnFailure(page, "footage");

    // Back to the songs: filter by a tag chip, then search.
    await page.getByTestId("library-tab-songs").click();
    await songs.waitFor();
    const chips = songs.getByTestId("tag-chips");
    await chips.getByRole("button", { name: "travel" }).click();
    await expect.poll(() => cards.count()).toBe(1);
    expect(await cards.first().textContent()).toContain("Sunny walk");
    await songs.getByRole("button", { name: "Clear filters" }).first().click();
    const search = songs.getByRole("searchbox", { name: "Search by name, description or tag" });
    await search.fill("no such song");
    await expect.poll(() => songs.getByTestId("media-no-match").count()).toBe(1);
    pictureOnFailure(page, "songs-no-match");
    await search.fill("bright tune");
    await expect.poll(() => cards.count()).toBe(1);
    expect(await cards.first().textContent()).toContain("Sunny walk");

    // Delete it.
    await songs.getByRole("button", { name: "Delete Sunny walk" }).click();
    const confirm = page.getByRole("dialog").filter({ hasText: "Delete this song?" });
    expect(await confirm.textContent()).toContain("“Sunny walk” will be removed from your library.");
    await confirm.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => songs.getByTestId("media-no-match").count()).toBe(1);
    const left = await invokeIn<Row[]>(page, "list_assets_page", { kind: "song", offset: 0, limit: 50, query: "Sunny", tags: [] });
    expect(left.value).toHaveLength(0);
    expect(violations).toEqual([]);
  }, 180_000);

  // Brolvek opened in a web browser, as the README offers: no file dialog can
  // be shown, so every import takes a typed path; and an image is judged by
  // what the file holds, not by its name.
  it("takes typed paths where no dialog can be shown, and refuses images that are none", async () => {
    const work = tempDir("brolvek-library-paths-");
    const photo = join(work, "sunset.png");
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x180:duration=1", "-frames:v", "1", photo]);
    const empty = join(work, "empty.png");
    writeFileSync(empty, "");
    const script = join(work, "drawing.png");
    writeFileSync(script, "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    const whoosh = join(work, "whoosh.wav");
    ffmpeg(["-f", "lavfi", "-i", "sine=frequency=880:duration=1", whoosh]);

    const context = await newSessionContext(served.browser, served.app, { viewport: LARGE, locale: "en-US" });
    const page = await context.newPage();
    const violations = watchPolicyViolations(page);
    const consoleErrors: string[] = [];
    watchConsoleErrors(page, "library", consoleErrors);
    await page.goto(new URL("/library?tab=images", served.app.url).toString());
    const images = page.getByTestId("media-tab-image");
    await images.waitFor();
    await images.getByRole("button", { name: "Add image" }).click();
    const dialog = page.getByTestId("add-media-dialog").filter({ visible: true });
    // Only what the backend takes is offered.
    expect(await dialog.textContent()).toContain("png · jpg · jpeg · webp");
    expect(await dialog.textContent()).not.toMatch(/svg|gif/);

    // Browse finds no dialog: the page says why and gives a path field.
    await dialog.getByTestId("add-media-drop").click();
    const field = dialog.getByTestId("path-field");
    await field.waitFor();
    expect(await field.textContent()).toContain("running in a web browser");
    pictureOnFailure(page, "image-path-field");
    const typed = field.getByLabel("File path");
    await typed.fill("sunset.png");
    await typed.press("Enter");
    await expect.poll(() => field.getByRole("alert").textContent()).toContain("Type the file's full path, starting with /");
    // Where no dialog exists, Browse is no error.
    expect(consoleErrors).toEqual([]);

    // Files named as images that are none are refused by their content.
    for (const path of [empty, script]) {
      await typed.fill(path);
      await typed.press("Enter");
      await expect.poll(() => dialog.getByTestId("picked-label").textContent()).toBe(basename(path));
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      await expect
        .poll(() => dialog.getByRole("alert").last().textContent())
        .toContain("This file isn't a PNG, JPG or WebP image, whatever its name says.");
      await dialog.getByRole("button", { name: "Choose another" }).click();
      await dialog.getByTestId("add-media-drop").click();
    }
    pictureOnFailure(page, "image-refused");
    const stored = await invokeIn<Row[]>(page, "list_assets_page", { kind: "image", offset: 0, limit: 50, query: "drawing", tags: [] });
    expect(stored.value).toHaveLength(0);

    // A real picture goes in, and a name longer than any field takes is cut where the page says.
    // Its preview asks for nothing the backend would refuse.
    consoleErrors.length = 0;
    await typed.fill(photo);
    await typed.press("Enter");
    await expect.poll(() => dialog.getByTestId("picked-label").textContent()).toBe("sunset.png");
    await page.waitForLoadState("networkidle");
    expect(consoleErrors).toEqual([]);
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    const edit = page.getByTestId("edit-dialog").filter({ visible: true });
    await edit.waitFor({ timeout: 60_000 });
    await edit.getByLabel("Name").fill("Sunset ".repeat(800));
    expect((await edit.getByLabel("Name").inputValue()).length).toBe(300);
    expect(await edit.getByTestId("name-limit").textContent()).toBe("Names can be up to 300 characters long.");
    await edit.getByRole("button", { name: "Save" }).click();
    await edit.waitFor({ state: "hidden" });
    const saved = await invokeIn<Row[]>(page, "list_assets_page", { kind: "image", offset: 0, limit: 50, query: "Sunset", tags: [] });
    expect(saved.value).toHaveLength(1);
    expect(saved.value[0]!.name.length).toBeLessThanOrEqual(300);

    // Sound effects: no link field, so a path field of their own.
    await page.getByTestId("library-tab-sfx").click();
    const sounds = page.getByTestId("media-tab-sfx");
    await sounds.getByRole("button", { name: "Add sound effect" }).click();
    const sfxDialog = page.getByTestId("add-media-dialog").filter({ visible: true });
    await sfxDialog.getByTestId("add-media-drop").click();
    await sfxDialog.getByTestId("path-field").getByLabel("File path").fill(whoosh);
    await sfxDialog.getByTestId("path-field").getByLabel("File path").press("Enter");
    await expect.poll(() => sfxDialog.getByTestId("picked-label").textContent()).toBe("whoosh.wav");
    await sfxDialog.getByRole("button", { name: "Cancel" }).click();

    // Fonts and logos: the same field, and the file goes in.
    await page.getByTestId("library-tab-fonts").click();
    await page.getByRole("button", { name: "Add font" }).click();
    const fontField = page.getByTestId("fonts-tab").getByTestId("path-field");
    await fontField.waitFor();
    await fontField.getByLabel("File path").fill("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    await fontField.getByLabel("File path").press("Enter");
    await expect.poll(() => page.getByTestId("font-card").filter({ hasText: "DejaVu Serif" }).filter({ hasText: "Yours" }).count()).toBe(1);
    pictureOnFailure(page, "font-path-field");

    await page.getByTestId("library-tab-watermarks").click();
    const logos = page.getByTestId("watermarks-tab");
    await logos.getByRole("button", { name: "Add logo" }).click();
    await logos.getByTestId("path-field").getByLabel("File path").fill(photo);
    await logos.getByTestId("path-field").getByLabel("File path").press("Enter");
    await expect.poll(() => logos.getByTestId("logo-card").count()).toBe(1);
    pictureOnFailure(page, "logo-path-field");
    expect(violations).toEqual([]);
    await context.close();
  }, 180_000);
});

/**
 * Serves `file` at /talk.mp4: its head (where a probe reads its length) at
 * once, the rest slowly enough that a download is still under way seconds later.
 */
async function slowHost(file: string): Promise<{ url: string; server: Server }> {
  const bytes = readFileSync(file);
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": bytes.length });
    if (request.method === "HEAD") return response.end();
    let at = 0;
    const send = () => {
      if (response.destroyed) return;
      if (at >= bytes.length) return response.end();
      const step = at < 256 * 1024 ? 64 * 1024 : 8192;
      response.write(bytes.subarray(at, at + step));
      at += step;
      setTimeout(send, at < 256 * 1024 ? 0 : 100);
    };
    send();
  });
  await new Promise<void>((listening) => server.listen(0, "127.0.0.1", listening));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/talk.mp4`, server };
}

describe("library import cut short", () => {
  it("says in the next start's window that a link import killed midway was not added, and leaves nothing of it", async () => {
    const work = tempDir("brolvek-library-killed-");
    const footage = join(work, "talk.mp4");
    ffmpeg([
      "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=20", "-f", "lavfi", "-i", "sine=frequency=660:duration=20",
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart", footage,
    ]);
    const host = await slowHost(footage);
    const browser = await launchBrowser();
    let app = await startApp();
    try {
      const context = await newSessionContext(browser, app, { viewport: LARGE, locale: "en-US" });
      const page = await context.newPage();
      await page.goto(new URL("/library?tab=footage", app.url).toString());
      const tab = page.getByTestId("media-tab-footage");
      await tab.getByRole("button", { name: "Add B-roll" }).click();
      const dialog = page.getByTestId("add-media-dialog").filter({ visible: true });
      await dialog.getByLabel("or paste a link").fill(host.url);
      await dialog.getByLabel("or paste a link").press("Enter");
      await dialog.getByTestId("picked-label").waitFor({ timeout: 60_000 });
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      const imports = join(app.dataHome, "com.dasko.brolvek", "cache", "library-import");
      await expect.poll(() => readdirSync(imports, { recursive: true }).some((name) => String(name).includes("download")), { timeout: 60_000 }).toBe(true);

      // Killed outright midway through the download, then started again on the same data.
      app.process.kill("SIGKILL");
      await new Promise<void>((exited) => (app.process.exitCode !== null || app.process.signalCode !== null ? exited() : app.process.once("exit", () => exited())));
      const dataHome = app.dataHome;
      app = await startApp({}, dataHome);
      expect(readdirSync(join(dataHome, "com.dasko.brolvek", "cache")).includes("library-import")).toBe(false);

      const next = await newSessionContext(browser, app, { viewport: { width: 800, height: 600 }, locale: "en-US" });
      const again = await next.newPage();
      const consoleErrors: string[] = [];
      watchConsoleErrors(again, "library", consoleErrors);
      await again.goto(new URL("/library?tab=footage", app.url).toString());
      const notice = again.getByTestId("import-unfinished");
      await expect.poll(() => notice.textContent(), { timeout: 30_000 }).toContain("wasn't added: Brolvek closed before it was ready.");
      pictureOnFailure(again, "import-unfinished");
      const stored = await invokeIn<Row[]>(again, "list_assets_page", { kind: "footage", offset: 0, limit: 10, query: "", tags: [] });
      expect(stored.value).toHaveLength(0);
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await expect.poll(() => notice.count()).toBe(0);
      expect(consoleErrors).toEqual([]);
    } finally {
      await app.stop();
      await browser.close();
      host.server.closeAllConnections();
      host.server.close();
    }
  }, 240_000);
});
