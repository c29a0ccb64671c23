// "/videos/:id": one video, its runs, and each run's clips by score.
import { createEffect, createMemo, createSignal, For, onCleanup, onMount, Show, untrack, type JSX } from "solid-js";
import { A, useNavigate, useParams } from "@solidjs/router";
import { fileSrc, invoke, useEvent } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatDate, formatDateTime, t } from "../i18n";
import { normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import { useRunningJob } from "../shell/runningJob";
import { formatClock } from "../getclips/config";
import { JobProgressPanel } from "../getclips/JobViews";
import { NOT_ENGLISH, NotEnglishNote } from "../shared/NotEnglishNote";
import { ActionsMenu } from "../components/ActionsMenu";
import { ClipExportActions } from "./ClipExportActions";
import { saveFile, saveIntoFolder } from "../shared/TypedPath";
import { ConfirmDialog } from "./ConfirmDialog";
import { RunSettingsDialog } from "./RunSettings";
import { Tour, type TourStep } from "../tour/Tour";
import { createClipExport, type ClipExport } from "../export/clipExport";
import { ExportOutcome, ExportOverlay } from "../export/ExportViews";
import { isTourSeen, markTourSeen } from "../tour/seen";
import {
  cleanFileName,
  clipChips,
  clipSeconds,
  fullHdFallback,
  placeholderGradient,
  renderFailed,
  renderReason,
  runAspect,
  scorePercent,
  scoreBadgeClass,
  shownTitle,
  sourceLabel,
  statusBadgeKey,
  type Clip,
  type RunJob,
  type Video,
  type VideoDetails as Details,
} from "./records";

const CANCEL_RELOAD_MS = 1500;
const CLIP_TOUR_ID = "video-details";
const PREVIEW_POLL_MS = 2000;
const CLIP_TOUR: TourStep[] = [
  { id: "clip", title: "videos.tour.clip.title", body: "videos.tour.clip.body", target: '[data-tour="clip"]', placement: "right" },
];
const EMPTY_RUN_KEYS: Record<string, string> = {
  queued: "videos.run.empty.processing",
  running: "videos.run.empty.processing",
  paused: "videos.run.empty.paused",
  failed: "videos.run.empty.failed",
  cancelled: "videos.run.empty.canceled",
};

interface Downloads {
  busy: () => string | null;
  one: (clip: Clip) => void;
}

function ClipCard(props: { clip: Clip; job: RunJob; video: Video; downloads: Downloads; exporter: ClipExport; tourTarget?: boolean; menuOpen?: boolean }): JSX.Element {
  const c = () => props.clip;
  let player: HTMLVideoElement | undefined;
  const percent = () => scorePercent(c().score);
  const [aspect, setAspect] = createSignal(runAspect(props.job));
  return (
    <article class="group card bg-base-200 overflow-hidden" data-testid="clip-card" data-score={percent()} data-tour={props.tourTarget ? "clip" : undefined}>
      <div class="relative" style={{ "aspect-ratio": aspect(), background: placeholderGradient(c().id) }}>
        <Show
          when={c().output_path}
          fallback={
            <Show when={renderFailed(props.job, c())} fallback={<span class="absolute inset-0 flex items-center justify-center text-sm text-white/80">{t("videos.clip.notRendered")}</span>}>
              <span class="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-error/70 p-2 text-center text-error-content" data-testid="clip-render-failed">
                <span class="flex items-center gap-1 text-sm font-semibold">
                  <Icon name="warning" class="size-4 shrink-0" />
                  {t("videos.clip.renderFailed")}
                </span>
                <Show when={renderReason(c())}>
                  {(reason) => (
                    <span class="line-clamp-4 text-xs" data-testid="clip-render-reason">
                      {reason().message}
                    </span>
                  )}
                </Show>
              </span>
            </Show>
          }
        >
          <video
            ref={player}
            class="absolute inset-0 size-full object-contain"
            src={`${fileSrc(c().output_path!)}#t=0.1`}
            preload="metadata"
            controls
            onLoadedMetadata={(e) => {
              const v = e.currentTarget;
              if (v.videoWidth > 0 && v.videoHeight > 0) setAspect(`${v.videoWidth} / ${v.videoHeight}`);
            }}
          />
        </Show>
        <span class={`badge badge-sm ${scoreBadgeClass(percent())} absolute left-2 top-2 tabular-nums`} data-testid="clip-score">{percent()}</span>
        <ActionsMenu
          label={t("videos.clip.actions")}
          forceOpen={props.menuOpen}
          class="absolute right-2 top-2 opacity-0 group-hover:opacity-100 focus-within:opacity-100 [&[open]]:opacity-100"
        >
          <ul class="menu w-full p-0">
            <li classList={{ "menu-disabled": !c().output_path || props.downloads.busy() !== null }}>
              <button
                type="button"
                disabled={!c().output_path || props.downloads.busy() !== null}
                title={c().output_path ? undefined : t("videos.clip.downloadDisabled")}
                onClick={() => props.downloads.one(c())}
              >
                {t("videos.clip.download")}
              </button>
            </li>
            <li>
              <A href={`/editor?clip=${encodeURIComponent(c().id)}`}>{t("videos.clip.edit")}</A>
            </li>
          </ul>
          <ClipExportActions clip={c()} job={props.job} video={props.video} exporter={props.exporter} player={() => player} />
        </ActionsMenu>
      </div>
      <div class="flex flex-col gap-1 p-3">
        <div class="flex items-baseline gap-2">
          <p class="flex-1 font-semibold truncate" data-testid="clip-title">{shownTitle(c().title)}</p>
          <span class="text-xs tabular-nums opacity-70">{formatClock(clipSeconds(c()))}</span>
        </div>
        <Show when={c().hook || c().description}>
          <p class="text-sm opacity-80 line-clamp-2">{c().hook || c().description}</p>
        </Show>
        <div class="flex flex-wrap gap-1">
          <For each={clipChips(c())}>{(chip) => <span class="badge badge-xs badge-outline">{chip}</span>}</For>
        </div>
      </div>
    </article>
  );
}

function RunCard(props: {
  job: RunJob;
  clips: Clip[];
  video: Video;
  open: boolean;
  downloads: Downloads;
  exporter: ClipExport;
  /** The clip that the tour points at, and whether its menu is held open. */
  tourClip?: string | null;
  tourMenu?: boolean;
  onReload: () => void;
  onDelete: () => void;
  onSettings: () => void;
}): JSX.Element {
  const [open, setOpen] = createSignal(props.open);
  const [busy, setBusy] = createSignal(false);
  const [noticeError, setNoticeError] = createSignal<ErrorPayload | null>(null);
  const badge = () => statusBadgeKey(props.job.status, true);
  const act = async (command: "start_pipeline" | "discard_job", fallback: string) => {
    setBusy(true);
    setNoticeError(null);
    try {
      await invoke(command, { jobId: props.job.id });
      props.onReload();
    } catch (caught) {
      setNoticeError(normaliseError(caught, supportableError(fallback)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="rounded-box border border-base-300" data-testid="run-card">
      <div class="flex items-center gap-2 p-3">
        <button type="button" class="flex flex-1 flex-wrap items-center gap-2 text-start" aria-expanded={open()} onClick={() => setOpen(!open())}>
          <span class="font-semibold">{formatDateTime(props.job.started_at ?? props.job.created_at ?? "")}</span>
          <Show when={props.job.kind === "rerun-get-clips"}>
            <span class="badge badge-sm badge-accent">{t("videos.details.rerun")}</span>
          </Show>
          <Show when={badge()}>
            <span class="badge badge-sm">{t(badge()!)}</span>
          </Show>
          <span class="text-sm opacity-70">{t("videos.count.clips", { count: props.clips.length })}</span>
        </button>
        <button type="button" class="btn btn-ghost btn-xs btn-square" aria-label={t("videos.settings.title")} title={t("videos.settings.title")} onClick={props.onSettings}>
          <Icon name="gear" class="size-4" />
        </button>
        <Show when={props.job.status !== "running"}>
          <button type="button" class="btn btn-ghost btn-xs btn-square" aria-label={t("videos.run.delete")} title={t("videos.run.delete")} onClick={props.onDelete}>
            <Icon name="close" class="size-4" />
          </button>
        </Show>
      </div>
      <Show when={open()}>
        <div class="flex flex-col gap-3 p-3 pt-0">
          <Show when={props.job.status === "paused"}>
            <div class="alert alert-warning alert-soft flex-wrap">
              <span class="flex-1">{t("videos.run.interrupted")}</span>
              <button type="button" class="btn btn-sm" disabled={busy()} onClick={() => void act("start_pipeline", "videos.run.resumeFailed")}>
                {t("videos.run.resume")}
              </button>
              <button type="button" class="btn btn-sm btn-ghost" disabled={busy()} onClick={() => void act("discard_job", "videos.run.discardFailed")}>
                {t("videos.run.discard")}
              </button>
            </div>
            <Show when={noticeError()}>{(e) => <ErrorPanel error={e()} context={t("videos.run.interruptedContext")} />}</Show>
          </Show>
          <Show when={props.job.status === "failed"}>
            <ErrorPanel
              error={normaliseError(props.job.error_message, supportableError("errors.generic"))}
              context={t("videos.run.failedContext")}
            />
          </Show>
          <Show when={props.job.notice === NOT_ENGLISH}>
            <NotEnglishNote messageKey="ui.notice.notEnglishClips" testId="run-not-english" />
          </Show>
          <Show when={fullHdFallback(props.job, props.clips)}>
            <p class="alert alert-info alert-soft text-sm">{t("videos.run.fullHdFallback")}</p>
          </Show>
          <Show when={props.clips.length > 0} fallback={<p class="opacity-70">{t(EMPTY_RUN_KEYS[props.job.status] ?? "videos.run.empty.other")}</p>}>
            <div class="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(12rem,1fr))]" data-testid="clip-gallery">
              <For each={props.clips}>
                {(clip) => (
                  <ClipCard clip={clip} job={props.job} video={props.video} downloads={props.downloads} exporter={props.exporter}
                    tourTarget={props.tourClip === clip.id} menuOpen={props.tourClip === clip.id && props.tourMenu} />
                )}
              </For>
            </div>
          </Show>
        </div>
      </Show>
    </section>
  );
}

/** In place of the player: the preview on its way, or the file gone. */
function NoPlayer(props: { video: Video }): JSX.Element {
  return (
    <div class="flex aspect-video flex-col items-center justify-center gap-2 rounded-box bg-base-200 p-4 text-sm text-center">
      <Show when={props.video.preview} fallback={t("videos.details.sourceUnavailable")}>
        {(preview) => (
          <>
            <span data-testid="video-preview-pending">{t("editor.previewPending.title")}</span>
            <progress class="progress progress-primary w-3/4" value={preview().progress} max="1" />
          </>
        )}
      </Show>
    </div>
  );
}

export default function VideoDetails(): JSX.Element {
  const params = useParams<{ id: string }>();
  const navigate = useNavigate();
  const running = useRunningJob();
  const [details, setDetails] = createSignal<Details | null>(null);
  const [loading, setLoading] = createSignal(true);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [notFound, setNotFound] = createSignal(false);
  const [panelHidden, setPanelHidden] = createSignal(false);
  const [deletingVideo, setDeletingVideo] = createSignal(false);
  const [deletingRun, setDeletingRun] = createSignal<{ job: RunJob; clips: Clip[] } | null>(null);
  const [settingsOf, setSettingsOf] = createSignal<RunJob | null>(null);
  const [tourSeen, setTourSeen] = createSignal(isTourSeen(CLIP_TOUR_ID));
  const [tourStep, setTourStep] = createSignal<string | null>(null);
  // The tour points at the first rendered clip of the newest run.
  const tourClip = () => details()?.jobs[0]?.clips.find((c) => c.output_path)?.id ?? null;
  const [busy, setBusy] = createSignal<string | null>(null);
  const [done, setDone] = createSignal<string | null>(null);
  const [downloadError, setDownloadError] = createSignal<ErrorPayload | null>(null);
  const exporter = createClipExport();
  let reloading = false;
  // A reload asked while one is in flight runs once that one ends: the
  // answer in flight may predate what it was asked for (a run that failed).
  let reloadAgain = false;
  let cancelTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(cancelTimer));

  const load = async (): Promise<void> => {
    if (reloading) {
      reloadAgain = true;
      return;
    }
    reloading = true;
    reloadAgain = false;
    setLoadError(null);
    try {
      const next = await invoke<Details | null>("get_video_details", { videoId: params.id });
      setNotFound(!next?.video);
      setDetails(next?.video ? next : null);
      setPanelHidden(false);
    } catch (caught) {
      const error = normaliseError(caught, supportableError("videos.details.loadFailed.message"));
      if (!details()) setLoadError(error);
    } finally {
      reloading = false;
      setLoading(false);
    }
    if (reloadAgain) await load();
  };
  onMount(load);
  // A preview still being made after the run: asked again until it is there.
  let previewTimer: ReturnType<typeof setTimeout> | undefined;
  createEffect(() => {
    clearTimeout(previewTimer);
    if (details()?.video.preview) previewTimer = setTimeout(() => void load(), PREVIEW_POLL_MS);
  });
  onCleanup(() => clearTimeout(previewTimer));

  const runningRun = createMemo(() => details()?.jobs.find((j) => j.job.status === "running")?.job ?? null);
  // The run the progress panel follows: the running one, kept once it has
  // failed so its error and Retry stay in view while its card, reloaded,
  // shows it failed. The same run reloaded keeps the panel as it is.
  const [followed, setFollowed] = createSignal<RunJob | null>(null);
  createEffect(() => {
    const run = runningRun();
    const kept = untrack(followed);
    if (run) {
      if (run.id !== kept?.id) setFollowed(run);
    } else if (kept && !details()?.jobs.some((j) => j.job.id === kept.id && j.job.status === "failed")) {
      setFollowed(null);
    }
  });
  useEvent("pipeline://progress", (p) => {
    if (p?.status !== "running") return;
    const ours = details()?.jobs.some((j) => j.job.id === p.job_id);
    if (ours && p.job_id !== runningRun()?.id) void load();
  });

  const rendered = () => (details()?.jobs ?? []).flatMap((j) => j.clips.filter((c) => c.output_path));
  const rerunBlocked = () => {
    const other = running.job();
    return runningRun() !== null || (other !== null && other.video_id !== params.id);
  };

  const startDownload = (what: string) => {
    setBusy(what);
    setDone(null);
    setDownloadError(null);
  };
  const downloads: Downloads = {
    busy,
    one: async (clip) => {
      if (busy() || !clip.output_path) return;
      const dest = await saveFile(`${cleanFileName(clip.title ?? "")}.mp4`, [{ name: t("videos.downloads.fileType"), extensions: ["mp4"] }]);
      if (!dest) return;
      startDownload(clip.id);
      try {
        const path = await invoke("download_clip", { clipId: clip.id, destPath: dest });
        setDone(t("videos.downloads.savedOne", { path }));
      } catch (caught) {
        setDownloadError(normaliseError(caught, plainError("videos.downloads.saveOneFailed")));
      } finally {
        setBusy(null);
      }
    },
  };
  const downloadAll = async () => {
    const clips = rendered();
    if (busy() || clips.length === 0) return;
    const folder = await saveIntoFolder(t("videos.downloads.pickFolder"));
    if (!folder) return;
    startDownload("all");
    try {
      const result = await invoke("download_clips", { clipIds: clips.map((c) => c.id), destDir: folder });
      const saved = t("videos.downloads.savedAll", { count: result.saved.length, folder });
      setDone(result.skipped > 0 ? `${saved} ${t("videos.downloads.skipped", { count: result.skipped })}` : saved);
    } catch (caught) {
      setDownloadError(normaliseError(caught, plainError("videos.downloads.saveAllFailed")));
    } finally {
      setBusy(null);
    }
  };

  const clipCount = () => (details()?.jobs ?? []).reduce((n, j) => n + j.clips.length, 0);

  return (
    <div class="flex flex-col gap-4 p-4 lg:p-6">
      <A href="/videos" class="link link-hover text-sm self-start">
        ← {t("videos.details.back")}
      </A>
      <Show when={!(loading() && !details())} fallback={<p class="opacity-70">{t("videos.details.loading")}</p>}>
        <Show when={!loadError()} fallback={
          <div class="flex flex-col gap-3">
            <h2 class="text-xl font-semibold">{t("videos.details.loadFailed.title")}</h2>
            <ErrorPanel error={loadError()!} context={t("videos.details.loadFailed.context")} onRetry={() => void load()} />
            <A href="/videos" class="btn btn-sm self-start">{t("videos.details.loadFailed.back")}</A>
          </div>
        }>
          <Show when={details()} fallback={
            <Show when={notFound()}>
              <div class="flex flex-col gap-2">
                <h2 class="text-xl font-semibold">{t("videos.details.notFound.title")}</h2>
                <p class="opacity-75">{t("videos.details.notFound.body")}</p>
                <A href="/videos" class="btn btn-sm self-start">{t("videos.details.notFound.back")}</A>
              </div>
            </Show>
          }>
            {(d) => (
              <>
                {/* A small player beside the title, so the clips start within a small window. */}
                <header class="grid gap-4 grid-cols-[minmax(0,14rem)_1fr] lg:grid-cols-[minmax(0,24rem)_1fr]">
                  <Show when={d().video.local_path} fallback={<NoPlayer video={d().video} />}>
                    <video class="aspect-video w-full rounded-box bg-black" src={fileSrc(d().video.local_path!)} preload="metadata" controls />
                  </Show>
                  <div class="flex flex-col gap-2">
                    <p class="text-xs font-semibold uppercase tracking-wide text-primary">
                      {t("videos.details.eyebrow", { source: sourceLabel(d().video).text, date: formatDate(d().video.created_at) })}
                    </p>
                    <h2 class="text-2xl font-bold" data-testid="video-title">{shownTitle(d().video.title)}</h2>
                    <p class="text-sm opacity-70">
                      {t("videos.count.clips", { count: clipCount() })} · {t("videos.count.runs", { count: d().jobs.length })}
                    </p>
                    <div class="flex flex-wrap gap-2">
                      <button type="button" class="btn btn-primary btn-sm" disabled={rerunBlocked()}
                        title={rerunBlocked() ? t("videos.details.rerunBlocked") : t("videos.details.rerunHint")}
                        onClick={() => navigate(`/get-clips?rerun=${encodeURIComponent(d().video.id)}`)}>
                        {t("videos.details.rerun")}
                      </button>
                      <button type="button" class="btn btn-sm" disabled={rendered().length === 0 || busy() !== null}
                        title={rendered().length === 0 ? t("videos.details.downloadAllNone") : t("videos.details.downloadAllHint", { count: rendered().length })}
                        onClick={() => void downloadAll()}>
                        <Show when={busy() === "all"}><span class="loading loading-spinner loading-xs" /></Show>
                        {t("videos.details.downloadAll")}
                      </button>
                      <button type="button" class="btn btn-sm btn-ghost" onClick={() => setDeletingVideo(true)}>
                        {t("common.delete")}
                      </button>
                    </div>
                  </div>
                </header>
                <Show when={!panelHidden() && followed()} keyed>
                  {(job) => (
                    <JobProgressPanel
                      jobId={job.id}
                      kind={job.kind}
                      currentStage={job.current_stage}
                      subtitle={t("videos.details.started", { date: formatDateTime(job.started_at ?? job.created_at ?? "") })}
                      onDone={() => void load()}
                      onFailed={() => void load()}
                      onCancel={() => {
                        setPanelHidden(true);
                        setFollowed(null);
                        cancelTimer = setTimeout(() => void load(), CANCEL_RELOAD_MS);
                      }}
                    />
                  )}
                </Show>
                <h3 class="text-lg font-semibold">{t("videos.details.runs")}</h3>
                <Tour
                  open={!tourSeen() && tourClip() !== null}
                  steps={CLIP_TOUR}
                  onStep={setTourStep}
                  onEnd={() => {
                    markTourSeen(CLIP_TOUR_ID);
                    setTourSeen(true);
                  }}
                />
                <For each={d().jobs}>
                  {(entry, i) => (
                    <RunCard job={entry.job} clips={entry.clips} video={d().video} open={i() === 0} downloads={downloads} exporter={exporter}
                      tourClip={i() === 0 ? tourClip() : null} tourMenu={tourStep() === "clip"}
                      onReload={() => void load()} onDelete={() => setDeletingRun(entry)} onSettings={() => setSettingsOf(entry.job)} />
                  )}
                </For>
              </>
            )}
          </Show>
        </Show>
      </Show>
      <div class="toast toast-end z-40">
        <Show when={done()}>
          <div role="status" class="alert alert-success">
            <span>{done()}</span>
            <button type="button" class="btn btn-ghost btn-xs" aria-label={t("common.dismiss")} onClick={() => setDone(null)}>
              <Icon name="close" class="size-4" />
            </button>
          </div>
        </Show>
        <Show when={downloadError()}>
          {(e) => <ErrorPanel error={e()} context={t("videos.downloads.context")} onDismiss={() => setDownloadError(null)} />}
        </Show>
        <ExportOutcome export={exporter} />
      </div>
      <ExportOverlay export={exporter} />
      <RunSettingsDialog job={settingsOf()} onClose={() => setSettingsOf(null)} />
      <ConfirmDialog
        open={deletingVideo()}
        title={t("videos.delete.title")}
        body={t("videos.delete.body.details")}
        confirmLabel={t("common.delete")}
        failureKey="videos.delete.failed"
        onConfirm={async () => {
          await invoke("delete_video", { videoId: params.id });
          navigate("/videos");
        }}
        onClose={() => setDeletingVideo(false)}
      />
      <ConfirmDialog
        open={deletingRun() !== null}
        title={t("videos.deleteRun.title")}
        body={t("videos.deleteRun.body", {
          date: formatDateTime(deletingRun()?.job.created_at ?? ""),
          count: deletingRun()?.clips.length ?? 0,
        })}
        confirmLabel={t("common.delete")}
        failureKey="videos.deleteRun.failed"
        onConfirm={async () => {
          await invoke("delete_job", { jobId: deletingRun()!.job.id });
          void load();
        }}
        onClose={() => setDeletingRun(null)}
      />
    </div>
  );
}
