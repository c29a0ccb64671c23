// The views of a followed run: the stage checklist of the Get Clips page and
// the compact progress card other pages show.
import { createEffect, For, Show, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { stageIcon, stageLabel, stageList } from "../shared/stages";
import { createProgressTracker, type TrackerOptions } from "./progress";

/** Where the model is chosen and its key kept. */
const MODEL_SETTINGS = () => ({ href: "/settings?tab=keys", label: t("getClips.checklist.modelSettings") });

export function ProcessingView(props: TrackerOptions): JSX.Element {
  const tracker = createProgressTracker(props);
  return (
    <section class="mx-auto flex w-full max-w-xl flex-col gap-4" data-testid="processing-view">
      <div>
        <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("getClips.processing.eyebrow")}</p>
        <h2 class="text-2xl font-bold">{t("getClips.processing.title")}</h2>
        <p class="opacity-75">{t("getClips.processing.body")}</p>
      </div>
      <Show when={tracker.error()}>
        {(e) => (
          <ErrorPanel error={e()} context={t("getClips.checklist.errorContext")} action={tracker.modelUnready() ? MODEL_SETTINGS() : undefined} />
        )}
      </Show>
      {/* On a short window the list scrolls, keeping the bar and Cancel in view. */}
      <ol class="flex max-h-[max(7.5rem,calc(100dvh-21rem))] flex-col gap-0.5 overflow-y-auto rounded-box bg-base-200 p-2" data-testid="stage-list">
        <For each={stageList()}>
          {(stage, i) => {
            const state = () => (i() < tracker.index() ? "done" : i() === tracker.index() ? (tracker.error() ? "error" : "current") : "todo");
            let row: HTMLLIElement | undefined;
            createEffect(() => {
              if (state() === "current" || state() === "error") row?.scrollIntoView?.({ block: "nearest" });
            });
            return (
              <li ref={row} class="flex items-center gap-3 rounded-lg px-2 py-1" data-testid="stage-row" data-state={state()}
                classList={{ "bg-error/10 text-error": state() === "error", "opacity-50": state() === "todo" }}>
                <Icon name={stageIcon(stage.id)} class="size-4 shrink-0" />
                <span class="flex-1">{stageLabel(stage.id)}</span>
                <Show when={state() === "done"}>
                  <span class="text-success" aria-hidden="true">✓</span>
                </Show>
                <Show when={state() === "current"}>
                  <span class="loading loading-spinner loading-xs" />
                </Show>
                <Show when={state() === "error" && !tracker.modelUnready()}>
                  <button type="button" class="btn btn-xs" onClick={() => void tracker.retry()}>
                    {t("common.retry")}
                  </button>
                </Show>
              </li>
            );
          }}
        </For>
      </ol>
      <progress
        class="progress w-full"
        classList={{ "progress-error": !!tracker.error(), "progress-primary": !tracker.error() }}
        value={tracker.percent()}
        max={100}
        data-testid="overall-progress"
      />
      <Show when={tracker.cancelError()}>
        {(e) => (
          <ErrorPanel error={e()} variant="warning" context={t("getClips.checklist.cancelErrorContext")} onDismiss={tracker.clearCancelError} />
        )}
      </Show>
      <button type="button" class="btn btn-ghost self-start" onClick={() => void tracker.cancel()}>
        {t("getClips.checklist.cancel")}
      </button>
    </section>
  );
}

const PANEL_TITLES: Record<string, string> = {
  "get-clips": "ui.jobProgress.title.getClips",
  "rerun-get-clips": "ui.jobProgress.title.rerun",
  transcribe: "ui.jobProgress.title.transcribe",
};

export function JobProgressPanel(props: TrackerOptions & { kind?: string; subtitle?: string }): JSX.Element {
  const tracker = createProgressTracker(props);
  const count = () => stageList().length;
  const finished = () => tracker.index() >= count();
  return (
    <section class="card bg-base-200" data-testid="job-progress">
      <div class="card-body gap-3 p-4">
        <div class="flex items-start gap-3">
          <Show when={!tracker.error()}>
            <span class="status status-primary animate-pulse mt-2" aria-hidden="true" />
          </Show>
          <div class="flex-1">
            <h3 class="font-semibold">{t(PANEL_TITLES[props.kind ?? ""] ?? "ui.jobProgress.title.getClips")}</h3>
            <Show when={props.subtitle}>
              <p class="text-xs opacity-70">{props.subtitle}</p>
            </Show>
          </div>
          <button type="button" class="btn btn-sm btn-ghost" onClick={() => void tracker.cancel()}>
            {t("common.cancel")}
          </button>
        </div>
        <div class="flex items-center gap-2 text-sm">
          <Show when={!finished()} fallback={<span>{t("ui.jobProgress.done")}</span>}>
            <Icon name={stageIcon(stageList()[tracker.index()]?.id)} class="size-4" />
            <span>{stageLabel(stageList()[tracker.index()]?.id)}</span>
          </Show>
          <span class="ms-auto tabular-nums opacity-70">
            {t("ui.jobProgress.counter", {
              stage: Math.min(tracker.index() + 1, count()),
              total: count(),
              percent: `${tracker.percent()}%`,
            })}
          </span>
        </div>
        <progress class="progress progress-primary w-full" value={tracker.percent()} max={100} />
        <Show when={tracker.error()}>
          {(e) => (
            <ErrorPanel
              error={e()}
              context={t(props.kind === "transcribe" ? "ui.jobProgress.errorContext.transcribe" : "ui.jobProgress.errorContext.clips")}
              onRetry={tracker.modelUnready() ? undefined : () => void tracker.retry()}
              retryLabel={t("common.retry")}
              action={tracker.modelUnready() ? MODEL_SETTINGS() : undefined}
            />
          )}
        </Show>
        <Show when={tracker.cancelError()}>
          {(e) => <ErrorPanel error={e()} variant="warning" context={t("ui.jobProgress.cancelErrorContext")} onDismiss={tracker.clearCancelError} />}
        </Show>
      </div>
    </section>
  );
}
