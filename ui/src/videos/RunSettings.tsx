// A run's settings, read-only: its configuration and how long each stage took.
import { createResource, createSignal, For, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { formatDateTime, formatDurationMs, formatPercent, formatTime, t } from "../i18n";
import { normaliseError, plainError } from "../lib/errors";
import { normaliseSections } from "../getclips/config";
import { modelLabel, type LlmModelInfo } from "../getclips/models";
import { genreLabel } from "../presets/ConfigPresets";
import { stageIcon, stageLabel } from "../shared/stages";
import { captionStyleName } from "../styles/records";
import { colourEffectLabel, type RunJob } from "./records";
import { timingRows, totalMs } from "./timing";

type Row = [label: string, value: JSX.Element | string];

function Group(props: { title: string; rows: Row[] }): JSX.Element {
  return (
    <div class="flex flex-col gap-1">
      <h4 class="text-sm font-semibold">{props.title}</h4>
      <dl class="grid grid-cols-[10rem_1fr] gap-x-3 gap-y-1 text-sm">
        <For each={props.rows}>
          {([label, value]) => (
            <>
              <dt class="opacity-70">{label}</dt>
              <dd class="min-w-0 break-words">{value}</dd>
            </>
          )}
        </For>
      </dl>
    </div>
  );
}

function PromptValue(props: { text: string }): JSX.Element {
  const [open, setOpen] = createSignal(false);
  return (
    <Show when={props.text.trim()} fallback={t("videos.config.prompt.default")}>
      <p class="line-clamp-5 whitespace-pre-wrap font-mono text-xs">{props.text}</p>
      <button type="button" class="link text-xs" onClick={() => setOpen(true)}>
        {t("videos.config.prompt.view")}
      </button>
      <Modal open={open()} onClose={() => setOpen(false)} boxClass="max-w-3xl">
        <pre class="max-h-[60vh] overflow-auto whitespace-pre-wrap font-mono text-xs">{props.text}</pre>
        <div class="modal-action">
          <button type="button" class="btn" onClick={() => setOpen(false)}>
            {t("common.close")}
          </button>
        </div>
      </Modal>
    </Show>
  );
}

function ConfigTab(props: { job: RunJob }): JSX.Element {
  const [models] = createResource(() => invoke("list_llm_models").catch(() => [] as LlmModelInfo[]));
  const raw = () => (props.job.pipeline_config ?? {}) as { detection?: { genre?: unknown }; model?: { model?: unknown } };
  const s = () => normaliseSections(props.job.pipeline_config ?? {}, true);
  const modelName = () => {
    const id = raw().model?.model;
    if (typeof id !== "string" || !id) return t("videos.config.model.builtIn");
    const known = (models() ?? []).find((m) => m.id === id);
    return known ? modelLabel(known) : id;
  };
  const genre = () => {
    const g = raw().detection?.genre;
    return typeof g === "string" && g.trim() ? genreLabel(g) : t("videos.config.detection.any");
  };
  const percent = (v: number) => formatPercent(v);
  const editing = (): Row[] => {
    const e = s().editing_style;
    if (!e.enabled) return [[t("videos.config.editing.editing"), t("videos.config.editing.off")]];
    const music =
      e.music === "Auto" && e.music_pool.length > 0
        ? t("videos.config.editing.musicFiltered", { count: e.music_pool.length })
        : e.music === "None" ? t("videos.config.none") : e.music === "Auto" ? t("videos.config.auto") : e.music;
    const broll = e.broll
      ? e.broll_pool.length > 0 ? t("videos.config.editing.brollFiltered", { count: e.broll_pool.length }) : t("videos.config.on")
      : t("videos.config.off");
    return [
      [t("videos.config.editing.music"), music],
      [t("videos.config.editing.colorEffect"), e.color_effect_auto ? t("videos.config.auto") : colourEffectLabel(e.color_effect)],
      [t("videos.config.editing.broll"), broll],
      [t("videos.config.editing.prompt"), <PromptValue text={e.prompt} />],
    ];
  };
  return (
    <div class="flex flex-col gap-4">
      <Group
        title={t("videos.config.model.title")}
        rows={[
          [t("videos.config.model.model"), modelName()],
          [t("videos.config.model.runs"), s().model.provider === "openai" ? t("videos.config.model.openai") : t("videos.config.model.local")],
        ]}
      />
      <Group
        title={t("videos.config.detection.title")}
        rows={[
          [t("videos.config.detection.contentType"), genre()],
          [t("videos.config.detection.clipLength"), t("videos.config.detection.clipLengthValue", { min: s().detection.clip_length[0], max: s().detection.clip_length[1] })],
          [t("videos.config.detection.maxClips"), s().detection.max_clips === null ? t("videos.config.auto") : String(s().detection.max_clips)],
          [t("videos.config.detection.prompt"), <PromptValue text={s().detection.prompt} />],
        ]}
      />
      <Group
        title={t("videos.config.captions.title")}
        rows={
          s().captions.enabled
            ? [
                [t("videos.config.captions.style"), captionStyleName(s().captions.style)],
                [t("videos.config.captions.font"), s().captions.style.base?.font ?? ""],
                [t("videos.config.captions.size"), String(s().captions.size)],
                [t("videos.config.captions.position"), t("videos.config.captions.positionValue", { x: percent(s().captions.x), y: percent(s().captions.y) })],
              ]
            : [[t("videos.config.captions.title"), t("videos.config.captions.off")]]
        }
      />
      <Group
        title={t("videos.config.layout.title")}
        rows={[
          ...(s().layout.ratio === "none"
            ? ([[t("videos.config.layout.reframe"), t("videos.config.layout.reframeOff")]] as Row[])
            : ([
                [t("videos.config.layout.ratio"), s().layout.ratio],
                [t("videos.config.layout.reframe"), t(`presets.reframe.${s().layout.mode}`)],
              ] as Row[])),
          [t("videos.config.layout.quality"), t(`presets.quality.${s().layout.quality}`)],
        ]}
      />
      <Group title={t("videos.config.editing.title")} rows={editing()} />
      <Group
        title={t("videos.config.branding.title")}
        rows={[
          [
            t("videos.config.branding.watermark"),
            s().branding.watermark_path
              ? t("videos.config.branding.watermarkOn", { size: percent(s().branding.size / 100), opacity: percent(s().branding.opacity / 100) })
              : t("videos.config.none"),
          ],
        ]}
      />
    </div>
  );
}

function TimingTab(props: { job: RunJob }): JSX.Element {
  const [timings, { refetch }] = createResource(() => invoke("get_stage_timings", { jobId: props.job.id }));
  const rows = () => timingRows(timings() ?? []);
  const skipped = () => rows().filter((r) => r.status === "skipped").length;
  return (
    <Show when={!timings.loading} fallback={
      <div class="flex flex-col gap-2" aria-busy="true">
        <div class="skeleton h-6 w-1/2" />
        <For each={[0, 1, 2, 3, 4, 5]}>{() => <div class="skeleton h-10 w-full" />}</For>
      </div>
    }>
      <Show when={!timings.error} fallback={
        <ErrorPanel error={normaliseError(timings.error, plainError("videos.timing.loadFailed"))} context={t("videos.timing.context")} onRetry={() => void refetch()} />
      }>
        <Show when={rows().length > 0} fallback={
          <div class="text-center">
            <p class="font-semibold">{t("videos.timing.empty.title")}</p>
            <p class="text-sm opacity-75">{t("videos.timing.empty.body")}</p>
          </div>
        }>
          <div class="flex flex-col gap-2" data-testid="timing">
            <p class="text-sm">
              <span class="font-semibold">
                {t(props.job.status === "running" ? "videos.timing.soFar" : "videos.timing.total", { duration: formatDurationMs(totalMs(rows())) })}
              </span>{" "}
              · {t("videos.timing.ran", { count: rows().length - skipped() })}
              <Show when={skipped() > 0}> · {t("videos.timing.reused", { count: skipped() })}</Show>
              <Show when={rows().length > 1 && rows()[0]!.started_at && rows()[rows().length - 1]!.ended_at}>
                {" "}· {t("videos.timing.range", { start: formatTime(rows()[0]!.started_at!), end: formatTime(rows()[rows().length - 1]!.ended_at!) })}
              </Show>
            </p>
            <For each={rows()}>
              {(row) => (
                <div
                  class="rounded-box border p-2 flex flex-col gap-1"
                  classList={{
                    "border-primary bg-primary/10": row.dominant,
                    "border-error text-error": row.status === "failed",
                    "border-dashed opacity-70": row.status === "skipped",
                    "border-base-300": !row.dominant && row.status !== "failed",
                  }}
                >
                  <div class="flex items-center gap-2 text-sm">
                    <Icon name={stageIcon(row.stage)} class="size-4" />
                    <span class="flex-1 font-medium">{stageLabel(row.stage, [{ id: row.stage, label: row.stage }])}</span>
                    <span class="tabular-nums">{formatDurationMs(row.duration_ms)}</span>
                  </div>
                  <div class="h-1.5 rounded bg-base-300">
                    <div class="h-1.5 rounded bg-primary" style={{ width: `${row.bar}%` }} />
                  </div>
                  <p class="text-xs opacity-70">
                    {row.caption === "share" ? t("videos.timing.caption.share", { percent: formatPercent(row.share) }) : t(`videos.timing.caption.${row.caption}`)}
                  </p>
                </div>
              )}
            </For>
          </div>
        </Show>
      </Show>
    </Show>
  );
}

export function RunSettingsDialog(props: { job: RunJob | null; onClose: () => void }): JSX.Element {
  const [tab, setTab] = createSignal<"config" | "timing">("config");
  return (
    <Modal open={props.job !== null} onClose={() => { setTab("config"); props.onClose(); }} boxClass="max-w-2xl">
      <Show when={props.job}>
        {(job) => (
          <>
            <h3 class="text-lg font-semibold">{t("videos.settings.title")}</h3>
            <p class="text-sm opacity-70">{t("videos.settings.subtitle", { date: formatDateTime(job().created_at ?? "") })}</p>
            <div role="tablist" class="tabs tabs-border mt-3">
              <button type="button" role="tab" class="tab" classList={{ "tab-active": tab() === "config" }} aria-selected={tab() === "config"} onClick={() => setTab("config")}>
                {t("videos.settings.tab.config")}
              </button>
              <button type="button" role="tab" class="tab" classList={{ "tab-active": tab() === "timing" }} aria-selected={tab() === "timing"} onClick={() => setTab("timing")}>
                {t("videos.settings.tab.timing")}
              </button>
            </div>
            <div class="mt-4 max-h-[60vh] overflow-y-auto">
              <div classList={{ hidden: tab() !== "config" }}>
                <ConfigTab job={job()} />
              </div>
              <div classList={{ hidden: tab() !== "timing" }}>
                <TimingTab job={job()} />
              </div>
            </div>
            <div class="modal-action">
              <button type="button" class="btn" onClick={() => { setTab("config"); props.onClose(); }}>
                {t("common.close")}
              </button>
            </div>
          </>
        )}
      </Show>
    </Modal>
  );
}
