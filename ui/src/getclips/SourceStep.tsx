// Step 1 of the wizard: a video file or link, and the part of it to search.
import { createSignal, For, Show, type JSX } from "solid-js";
import { fileSrc, invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatBytes, formatNumber, t } from "../i18n";
import { Rich } from "../i18n/Rich";
import type { ErrorPayload } from "../lib/errors";
import { formatClock, type FileSource, type Source, type UrlSource } from "./config";
import { RangeSlider } from "./controls";
import type { GetClipsForm } from "./form";
import { DropArea } from "./DropArea";
import { createMediaIntake, VIDEO_EXTENSIONS } from "./intake";

const BRANDS: Array<[string, string | null]> = [
  ["YouTube", "#FF0000"],
  ["Twitch", "#9146FF"],
  ["Kick", "#53FC18"],
  ["Vimeo", "#1AB7EA"],
  ["TikTok", null],
  ["X", null],
  ["Rumble", "#85C742"],
];

/**
 * A site's chip: its border in the site's own colour, its name in that colour
 * drawn towards the theme's text colour. The pure colours read poorly on one
 * theme or the other (Kick's green on the light one, YouTube's red on the
 * dark); two parts in five of the colour stay above 4.5:1 on both.
 */
function brandChipStyle(colour: string): JSX.CSSProperties {
  return { color: `color-mix(in oklab, ${colour} 40%, var(--color-base-content))`, "border-color": colour };
}

const DROP_HEADINGS = {
  idle: "getClips.source.drop.idle",
  valid: "getClips.source.drop.valid",
  invalid: "getClips.source.drop.invalid",
} as const;

/** Bar t of the decorative wave behind the drop zone, as a fraction of its height. */
export function waveBar(index: number): number {
  const r = 0.5 + 0.3 * Math.sin(0.5 * index) + 0.15 * Math.sin(1.3 * index + 1) + 0.1 * Math.sin(0.21 * index);
  const highlighted = (index >= 12 && index <= 18) || (index >= 41 && index <= 49);
  return Math.min(1, highlighted ? Math.max(0.12, 1.2 * r + 0.12) : Math.max(0.12, 0.55 * r));
}

function FileCard(props: { source: FileSource }): JSX.Element {
  const [failed, setFailed] = createSignal(false);
  return (
    <div class="flex flex-col gap-3 sm:flex-row">
      <Show when={!failed()} fallback={<div class="flex aspect-video w-full sm:w-64 items-center justify-center rounded-box bg-base-300 text-sm">{t("getClips.source.previewUnavailable")}</div>}>
        <video class="aspect-video w-full sm:w-64 rounded-box bg-black" src={fileSrc(props.source.path)} preload="metadata" muted onError={() => setFailed(true)} />
      </Show>
      <div class="min-w-0 flex-1">
        <p class="font-semibold break-all" data-testid="source-name">{props.source.file_name}</p>
        <p class="text-sm opacity-75">
          {[
            t("getClips.source.dimensions", { width: props.source.width, height: props.source.height }),
            t("getClips.source.fps", { fps: formatNumber(props.source.fps, { minimumFractionDigits: 1, maximumFractionDigits: 1 }) }),
            formatClock(props.source.duration_secs),
            formatBytes(props.source.file_size_bytes),
          ].join(" · ")}
        </p>
      </div>
    </div>
  );
}

function LinkCard(props: { source: UrlSource }): JSX.Element {
  const s = () => props.source;
  return (
    <div class="flex flex-col gap-3 sm:flex-row">
      <Show when={s().thumbnail_url} fallback={<div class="flex aspect-video w-full sm:w-64 items-center justify-center rounded-box bg-base-300 text-sm">{t("getClips.source.noThumbnail")}</div>}>
        <img class="aspect-video w-full sm:w-64 rounded-box object-cover" src={s().thumbnail_url!} alt={s().title} />
      </Show>
      <div class="min-w-0 flex-1">
        <p class="font-semibold">{s().title}</p>
        <p class="text-sm opacity-75">
          {[
            s().extractor,
            s().width > 0 ? t("getClips.source.dimensions", { width: s().width, height: s().height }) : null,
            s().fps > 0 ? t("getClips.source.fps", { fps: formatNumber(s().fps, { maximumFractionDigits: 1 }) }) : null,
            formatClock(s().duration_secs),
          ]
            .filter(Boolean)
            .join(" · ")}
        </p>
      </div>
    </div>
  );
}

export function SourceStep(props: { form: GetClipsForm; error: ErrorPayload | null; onDismissError: () => void }): JSX.Element {
  const f = props.form;
  const intake = createMediaIntake<Source>({
    extensions: VIDEO_EXTENSIONS,
    filterKey: "getClips.source.dialogFilter",
    probeFile: async (path) => ({ type: "file", ...(await invoke("probe_video", { path })) }),
    probeLink: async (url) => ({ type: "url", ...(await invoke("probe_url", { url })) }),
    onStart: () => f.setSource(null),
    onPicked: (source) => f.setSource(source),
    fallbacks: { badFile: "getClips.source.badFile", badType: "getClips.source.badType", badLink: "getClips.source.badLink" },
  });
  const duration = () => f.form.source?.duration_secs ?? 600;
  const full = () => f.form.range[0] === 0 && f.form.range[1] === duration();
  let linkField: HTMLInputElement | undefined;

  return (
    <section class="flex flex-col gap-4">
      <div>
        <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("getClips.source.eyebrow")}</p>
        <h2 class="text-2xl font-bold">{t("getClips.source.title")}</h2>
        <p class="opacity-75">{t("getClips.source.subtitle")}</p>
      </div>
      <Show when={intake.error() ?? props.error}>
        {(e) => (
          <ErrorPanel
            error={e()}
            context={t("getClips.source.errorContext")}
            onDismiss={() => {
              intake.clearError();
              props.onDismissError();
            }}
          />
        )}
      </Show>
      <Show
        when={f.form.source}
        fallback={
          <>
            <DropArea
              intake={intake}
              headings={DROP_HEADINGS}
              formats={t("getClips.source.formats")}
              browseLabel={t("getClips.source.browse")}
              loadingLabel={t("getClips.source.analyzing")}
              tourId="source-dropzone"
              sizeClass="min-h-56 p-6"
              linkField={() => linkField}
              backdrop={
                <div class="pointer-events-none absolute inset-x-6 bottom-4 flex h-16 items-end gap-[2px] opacity-30" aria-hidden="true">
                  <For each={Array.from({ length: 64 }, (_, i) => i)}>
                    {(i) => <span class="flex-1 rounded-sm bg-primary" style={{ height: `${waveBar(i) * 100}%` }} />}
                  </For>
                </div>
              }
            />
            <div class="flex flex-col gap-2">
              <p class="text-sm font-semibold">
                <Show when={intake.dialogMissing()} fallback={t("getClips.source.orPasteLink")}>
                  {t("getClips.source.pathOrLink")}
                </Show>{" "}
                <span class="font-normal opacity-70">{t("getClips.source.requiresInternet")}</span>
              </p>
              <div class="join w-full" data-tour="source-link">
                <input
                  ref={linkField}
                  class="input join-item flex-1"
                  type="text"
                  inputmode="url"
                  spellcheck={false}
                  value={intake.link()}
                  disabled={intake.loading()}
                  placeholder={intake.dialogMissing() ? "/home/…/video.mp4  ·  https://…" : `${t("getClips.source.linkPlaceholder")}  ·  https://www.twitch.tv/videos/…`}
                  aria-label={intake.dialogMissing() ? t("getClips.source.pathOrLink") : t("getClips.source.orPasteLink")}
                  data-testid="source-link"
                  onInput={(e) => intake.setLink(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void intake.pickLink();
                  }}
                />
                <button type="button" class="btn btn-primary join-item" disabled={intake.loading() || !intake.link().trim()} onClick={() => void intake.pickLink()}>
                  <Show when={!intake.loading()} fallback={<span class="loading loading-spinner loading-sm" />}>
                    {t("getClips.source.addLink")}
                  </Show>
                </button>
              </div>
              <p class="text-xs text-base-content/75">
                <Rich
                  key="getClips.source.supportedSites"
                  tags={{
                    brands: () => (
                      <For each={BRANDS}>
                        {([name, colour]) => (
                          <span class="badge badge-sm badge-outline mx-0.5" style={colour ? brandChipStyle(colour) : undefined}>
                            {name}
                          </span>
                        )}
                      </For>
                    ),
                  }}
                />
              </p>
            </div>
          </>
        }
      >
        {(source) => (
          <div class="flex items-start gap-3 rounded-box bg-base-200 p-3">
            <div class="flex-1 min-w-0">
              {source().type === "file" ? <FileCard source={source() as FileSource} /> : <LinkCard source={source() as UrlSource} />}
            </div>
            <button type="button" class="btn btn-ghost btn-sm btn-square" aria-label={t("getClips.source.remove")} title={t("getClips.source.remove")} onClick={() => f.setSource(null)}>
              <Icon name="close" class="size-4" />
            </button>
          </div>
        )}
      </Show>
      <div class="rounded-box border border-base-300 p-4 flex flex-col gap-3">
        <div class="flex items-start justify-between gap-3">
          <div>
            <p class="font-semibold">{t("getClips.source.range.title")}</p>
            <p class="text-sm opacity-75">{t("getClips.source.range.body")}</p>
          </div>
          <span class="badge badge-soft badge-primary" data-testid="range-badge">
            {full() ? t("getClips.source.range.full") : t("getClips.source.range.selected", { length: formatClock(f.form.range[1] - f.form.range[0]) })}
          </span>
        </div>
        <RangeSlider min={0} max={duration()} step={1} value={f.form.range} label={t("getClips.source.range.title")} format={formatClock} onChange={f.setRange} />
      </div>
    </section>
  );
}
