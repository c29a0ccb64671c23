// The export entry of a clip's actions menu: the rendered clip's stored plan
// rendered again into a file the user picks, at the quality chosen below it.
import { createSignal, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { t } from "../i18n";
import { fullHdOffered, type ClipExport, type ExportQuality } from "../export/clipExport";
import type { Clip, RunJob, Video } from "./records";

/** The quality an export starts at: the run's, when this video can give it. */
export function startingQuality(job: RunJob, video: Pick<Video, "height">): ExportQuality {
  const asked = (job.pipeline_config as { layout?: { quality?: string } } | null | undefined)?.layout?.quality;
  return asked === "full_hd" && fullHdOffered(video.height) ? "full_hd" : "hd";
}

/** Export of a rendered clip from its stored plan, at the quality picked below it. */
export function ClipExportActions(props: { clip: Clip; job: RunJob; video: Video; exporter: ClipExport; player: () => HTMLVideoElement | undefined }): JSX.Element {
  const [quality, setQuality] = createSignal<ExportQuality>(startingQuality(props.job, props.video));
  const unavailable = () => !props.clip.output_path || props.exporter.busy();
  const choice = (value: ExportQuality, label: string, offered: boolean) => (
    <button type="button" class="join-item btn btn-xs flex-1" classList={{ "btn-primary": quality() === value }}
      aria-pressed={quality() === value} disabled={!offered} title={offered ? undefined : t("presets.qualityUnavailable")}
      onClick={() => setQuality(value)}>
      {t(label)}
    </button>
  );
  return (
    <>
      <ul class="menu w-full p-0">
        <li classList={{ "menu-disabled": unavailable() }}>
          <button type="button" disabled={unavailable()} title={props.clip.output_path ? undefined : t("videos.clip.downloadDisabled")}
            onClick={() => void props.exporter.start({
              clipId: props.clip.id,
              title: props.clip.title,
              quality: quality(),
              plan: () => invoke("get_clip_plan", { clipId: props.clip.id }),
              before: () => props.player()?.pause(),
            })}>
            {t("editor.toolbar.export.label")}
          </button>
        </li>
      </ul>
      <div class="flex flex-col gap-1 px-3 pb-2" role="group" aria-label={t("editor.toolbar.export.quality")}>
        <span class="text-xs opacity-70">{t("editor.toolbar.export.quality")}</span>
        <div class="join w-full">
          {choice("hd", "presets.quality.hd", true)}
          {choice("full_hd", "presets.quality.full_hd", fullHdOffered(props.video.height))}
        </div>
      </div>
    </>
  );
}
