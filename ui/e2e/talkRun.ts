// A Get Clips run made at test time: a talk-length video (a test pattern with
// a synthetic voice) and the scripted test model standing in for the local
// model server.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, linkSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { defaultForm, pipelineConfig } from "../src/getclips/config";
import { invokeIn, SECRET_HEADER, SECRET_STORAGE_KEY } from "./app";

export const APP_ID = "com.dasko.brolvek";

export function ffmpeg(args: string[]): void {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

const TALK =
  "Welcome back to the show. Today we talk about the one habit that changed how our team works. " +
  "It started as a small experiment on a Monday morning. Nobody expected much from it. " +
  "Three weeks later every meeting was shorter and every decision was clearer. " +
  "Here is the surprising part. We did not add a single tool. We removed two of them. ";

/**
 * A talk-length video: a test pattern with a synthetic voice, by default
 * espeak-ng's English one speaking the talk above.
 */
export function makeTalkSource(dir: string, seconds: number, speaking: { voice?: string; text?: string; name?: string } = {}): string {
  const speech = join(dir, "talk.wav");
  const voice = speaking.voice ? ["-v", speaking.voice] : [];
  execFileSync("espeak-ng", [...voice, "-s", "150", "-w", speech, (speaking.text ?? TALK).repeat(8)]);
  const path = join(dir, speaking.name ?? "team talk.mp4");
  ffmpeg([
    "-f", "lavfi", "-i", `testsrc2=size=640x360:rate=25:duration=${seconds}`,
    "-i", speech,
    "-af", "apad", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", String(seconds), path,
  ]);
  return path;
}

/** The built-in model's file in the app's models folder: a run of the built-in model is refused without it. */
export function placeModelFile(dataHome: string): void {
  const models = join(dataHome, APP_ID, "assets", "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, "Qwen3.5-9B-UD-Q4_K_XL.gguf"), "test model");
}

/** The test model server as the local model server, with a model file beside it. */
export function installModelServer(dataHome: string): void {
  const server = resolve(__dirname, "../../build/tests/servers/brolvek_llm_test_server");
  if (!existsSync(server)) return;
  const assets = join(dataHome, APP_ID, "assets");
  mkdirSync(join(assets, "bin"), { recursive: true });
  placeModelFile(dataHome);
  const script = join(assets, "llm-script.json");
  // Detection finds two moments (one title carries markup, which must show as
  // text), the judge scores them; the edit answer is left empty, so each
  // moment becomes a plain cut. The recogniser makes a segment of each
  // sentence (1.5-5 s of this voice): six or seven of them span 19-21 s, within
  // the form's 15-60 s clip length.
  const moment = (start: number, end: number, title: string) => ({ start_seg: start, end_seg: end, title, reason: "a test moment" });
  writeFileSync(
    script,
    JSON.stringify({
      rules: [
        { when: "Analyze the transcript of a longer", reply: { chat: JSON.stringify({ clips: [moment(0, 5, "The <b>habit</b>"), moment(6, 12, "Removed two tools")] }) } },
        { when: "judging finished vertical clips", reply: { chat: '{"score": 0.82}' } },
      ],
      replies: [{ chat: "{}" }],
    }),
  );
  const wrapper = join(assets, "bin", "llama-server");
  writeFileSync(wrapper, `#!/bin/sh\nexec "${server}" --script "${script}" -- "$@"\n`);
  chmodSync(wrapper, 0o755);
}

/**
 * A library of `count` videos in the app behind `page`, each a hard link to
 * `source` under its own name with a queued Get Clips run over its whole
 * length, as the Videos page lists them. Returns how many runs were queued.
 */
export async function fillLibrary(page: Page, source: string, seconds: number, count: number): Promise<number> {
  for (let i = 0; i < count; i++) linkSync(source, source.replace(/\.mp4$/, ` ${i}.mp4`));
  const probe = (await invokeIn<Record<string, unknown>>(page, "probe_video", { path: source })).value;
  const config = pipelineConfig({ ...defaultForm(), range: [0, seconds] }, null);
  return page.evaluate(
    async ([record, pipeline_config, header, key, n]) => {
      let ok = 0;
      const headers = { [header]: sessionStorage.getItem(key) ?? "" };
      for (let i = 0; i < n; i++) {
        const path = String(record.path).replace(/\.mp4$/, ` ${i}.mp4`);
        const source = { type: "file", ...record, path, file_name: path.split("/").pop() };
        const res = await fetch("/ipc/create_job", { method: "POST", headers, body: JSON.stringify({ input: { source, pipeline_config } }) });
        if (res.ok) ok++;
      }
      return ok;
    },
    [probe, config, SECRET_HEADER, SECRET_STORAGE_KEY, count] as const,
  );
}
