// A new run of an existing video: the newest run's configuration, its range fixed.
import { createSignal, onMount, Show, type JSX } from "solid-js";
import { useNavigate } from "@solidjs/router";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { t } from "../i18n";
import { normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";

import { OfflineNotice } from "../shared/OfflineNotice";
import { useRunningJob } from "../shell/runningJob";
import type { VideoDetails } from "../videos/records";
import { formatClock } from "./config";
import { ConfigureForm } from "./ConfigureForm";
import { createGetClipsForm } from "./form";
import { modelReady } from "./checks";
import { createModelWatch, ModelUnreadyNote } from "../shared/modelReadiness";

export function RerunPage(props: { videoId: string }): JSX.Element {
  const navigate = useNavigate();
  const form = createGetClipsForm(false);
  const running = useRunningJob();
  const [seeded, setSeeded] = createSignal(false);
  const [loadError, setLoadError] = createSignal<{ error: ErrorPayload; retry: boolean } | null>(null);
  const [starting, setStarting] = createSignal(false);
  const [startError, setStartError] = createSignal<ErrorPayload | null>(null);
  const videoPage = () => `/videos/${props.videoId}`;
  // The built-in model without its file cannot run: said before, and the button waits for it.
  const unready = createModelWatch(() => (seeded() && form.form.model.provider !== "openai" ? form.form.model.provider : null));

  const load = async () => {
    setLoadError(null);
    try {
      const details = await invoke<VideoDetails>("get_video_details", { videoId: props.videoId });
      const newest = details.jobs[0]?.job;
      if (!newest) return setLoadError({ error: plainError("getClips.rerun.noPriorRun"), retry: false });
      const { width, height } = details.video;
      if (width && height) form.setRerunDimensions({ width, height });
      form.seed(newest.pipeline_config ?? {});
      setSeeded(true);
    } catch (caught) {
      setLoadError({ error: normaliseError(caught, supportableError("getClips.rerun.loadFailed")), retry: true });
    }
  };
  onMount(load);

  const generate = async () => {
    if (!seeded() || running.job() || starting()) return;
    setStarting(true);
    setStartError(null);
    try {
      const problem = await modelReady(form);
      if (problem) return setStartError(problem);
      const job = await invoke("create_rerun_job", { videoId: props.videoId, pipelineConfig: form.config() });
      await invoke("start_pipeline", { jobId: job.id });
      navigate(videoPage());
    } catch (caught) {
      setStartError(normaliseError(caught, supportableError("getClips.rerun.startFailed")));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div class="flex flex-col gap-4">
      <Show when={loadError()}>
        {(e) => (
          <ErrorPanel error={e().error} context={t("getClips.rerun.openErrorContext")} onRetry={e().retry ? () => void load() : undefined} />
        )}
      </Show>
      <Show when={seeded()}>
        <Show when={running.job()}>
          <div role="status" class="alert alert-info alert-soft">{t("getClips.rerun.busy")}</div>
        </Show>
        <p class="text-sm" data-testid="locked-range">
          {t("getClips.rerun.rangeLocked", { range: `${formatClock(form.form.range[0])} – ${formatClock(form.form.range[1])}` })}
        </p>
        <OfflineNotice when={form.form.model.provider === "openai"} message={t("getClips.offline.openai")} />
        <ConfigureForm
          form={form}
          eyebrow={t("getClips.configure.rerunEyebrow")}
          title={t("getClips.configure.rerunTitle")}
          body={t("getClips.configure.rerunBody")}
        />
      </Show>
      <Show when={startError()}>
        {(e) => <ErrorPanel error={e()} context={t("getClips.rerun.startErrorContext")} onDismiss={() => setStartError(null)} />}
      </Show>
      <div class="sticky bottom-0 z-10 -mx-4 bg-base-100">
        <Show when={!startError()}>
          <ModelUnreadyNote problem={unready()} class="mx-4 mb-2" />
        </Show>
        <footer class="flex items-center justify-between gap-3 border-t border-base-300 px-4 py-3">
          <button type="button" class="btn" onClick={() => navigate(videoPage())}>
            {t("getClips.footer.back")}
          </button>
          <button type="button" class="btn btn-primary" disabled={!seeded() || !!running.job() || starting() || !!unready()} onClick={() => void generate()}>
            <Show when={starting()}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {t("getClips.footer.generate")}
          </button>
        </footer>
      </div>
    </div>
  );
}
