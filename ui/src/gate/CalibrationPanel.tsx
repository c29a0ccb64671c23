// The device tuning panel: offers the performance test, follows its progress
// events and shows what each stage got. The run goes on in the backend when
// the panel goes away; a panel made later learns the outcome from the next
// progress event or from the status.
import { createEffect, createSignal, For, Match, on, Show, Switch, type JSX } from "solid-js";
import { invoke, useEvent } from "../bridge";
import type { CalibrationStatus, StageReport } from "../bridge/commandTypes";
import type { CalibrationProgress } from "../bridge/eventTypes";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon, type IconName } from "../components/Icon";
import { t } from "../i18n";
import { Rich } from "../i18n/Rich";
import { eventError, normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { stageIcon } from "../shared/stages";

export type { CalibrationProgress, CalibrationStatus };

const STAGES = new Set(["faces", "asd", "render", "detect", "edit"]);
const BACKENDS = new Set(["gpu", "cpu", "llm"]);
const PHASES = new Set([
  "checking_hardware",
  "comparing_providers",
  "tuning_concurrency",
  "preparing_clip",
  "testing_export",
  "loading_model",
  "testing_slots",
  "done",
  "failed",
]);

export function calibrationStageName(stage: string): string {
  return STAGES.has(stage) ? t(`calibration.stage.${stage}`) : stage;
}

export function calibrationBackendName(backend: string): string {
  return BACKENDS.has(backend) ? t(`calibration.backend.${backend}`) : backend;
}

/** The text of a progress phase; none for a phase the interface does not know. */
export function calibrationPhaseText(phase: string | null | undefined): string | null {
  return phase && PHASES.has(phase) ? t(`calibration.phase.${phase}`) : null;
}

/** A stage's limit; a kind the interface does not know reads as memory. */
export interface CalibrationLimit {
  kind: string;
  max: number;
}

export function calibrationLimitText(limit: CalibrationLimit): string {
  const key = limit.kind === "encoder" ? "calibration.limit.encoder" : "calibration.limit.memory";
  return t(key, { count: limit.max });
}

export function calibrationValue(report: StageReport): string {
  const backend = calibrationBackendName(report.backend);
  return report.workers === null || report.workers === undefined
    ? backend
    : t("calibration.results.value", { backend, workers: report.workers });
}

export function calibrationStageIcon(stage: string): IconName {
  return stageIcon(stage === "asd" ? "active_speaker" : stage);
}

export function CalibrationResults(props: { stages: StageReport[] }): JSX.Element {
  return (
    <ul class="flex flex-col divide-y divide-base-300" data-testid="calibration-results">
      <For each={props.stages}>
        {(report) => (
          <li class="flex items-start gap-3 py-2">
            <Icon name={calibrationStageIcon(report.stage)} class="size-5 shrink-0 opacity-75" />
            <div class="flex flex-col flex-1 min-w-0">
              <div class="flex justify-between gap-2">
                <span>{calibrationStageName(report.stage)}</span>
                <span class="font-medium tabular-nums">{calibrationValue(report)}</span>
              </div>
              <Show when={report.limit}>{(limit) => <span class="text-xs opacity-70">{calibrationLimitText(limit())}</span>}</Show>
            </div>
          </li>
        )}
      </For>
    </ul>
  );
}

function Mark(props: { ok: boolean }): JSX.Element {
  return (
    <Show when={props.ok} fallback={<Icon name="warning" class="size-8 text-warning" />}>
      <svg viewBox="0 0 24 24" class="size-8 text-success" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
        <circle cx="12" cy="12" r="9" />
        <path d="m8 12.5 2.5 2.5L16 9.5" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
    </Show>
  );
}

function PlugIcon(): JSX.Element {
  return (
    <svg viewBox="0 0 24 24" class="size-5 shrink-0" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
      <path d="M9 3v5M15 3v5M7 8h10v3a5 5 0 0 1-10 0zM12 16v5" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

export interface CalibrationPanelProps {
  force?: boolean;
  /** Catalogue key of the finish button. */
  finishLabel?: string;
  onBusyChange?: (busy: boolean) => void;
  onFinished?: () => void;
}

export function CalibrationPanel(props: CalibrationPanelProps): JSX.Element {
  const [busy, setBusy] = createSignal(false);
  const [showResult, setShowResult] = createSignal(false);
  const [progress, setProgress] = createSignal<CalibrationProgress | null>(null);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [status, setStatus] = createSignal<CalibrationStatus | null>(null);

  createEffect(on(busy, (value) => props.onBusyChange?.(value), { defer: true }));

  const fetchStatus = async () => {
    try {
      setStatus(await invoke("calibration_status"));
    } catch {
      /* the results only refresh the view */
    }
  };

  useEvent("calibrate://progress", (payload) => {
    if (!payload) return;
    setProgress(payload);
    if (payload.status === "running") {
      // A run already under way when the panel opened (the window was
      // reloaded mid-run) is followed rather than offered again.
      if (!busy()) {
        setError(null);
        setShowResult(false);
        setBusy(true);
      }
      return;
    }
    setBusy(false);
    setShowResult(true);
    if (payload.status === "failed") setError(eventError(payload.error, plainError("gate.calibration.failed")));
    void fetchStatus();
  });

  const start = async () => {
    setError(null);
    setShowResult(false);
    setProgress(null);
    setBusy(true);
    try {
      await invoke("run_calibration", { force: props.force ?? false });
    } catch (caught) {
      setBusy(false);
      setError(normaliseError(caught, plainError("gate.calibration.startFailed")));
      setShowResult(true);
    }
  };

  const percent = () => Math.round((progress()?.fraction ?? 0) * 100);
  const phase = () => calibrationPhaseText(progress()?.phase) ?? t("gate.calibration.running.starting");
  const stages = () => status()?.stages ?? [];

  return (
    <div class="flex flex-col gap-4" data-testid="calibration-panel">
      <Switch>
        <Match when={showResult()}>
          <div class="flex items-center gap-3" data-testid="calibration-result">
            <Mark ok={!error()} />
            <p class="font-semibold">{error() ? t("gate.calibration.results.failed") : t("gate.calibration.results.done")}</p>
          </div>
          <Show when={error()}>
            {(e) => (
              <>
                <ErrorPanel error={e()} variant="warning" context={t("gate.calibration.errorContext")} />
                <p class="text-sm opacity-75">{t("gate.calibration.results.fallback")}</p>
              </>
            )}
          </Show>
          <Show when={stages().length > 0}>
            <CalibrationResults stages={stages()} />
          </Show>
          <div class="flex justify-end gap-2">
            <Show when={error()}>
              <button type="button" class="btn" onClick={() => void start()}>
                {t("common.tryAgain")}
              </button>
            </Show>
            <button type="button" class="btn btn-primary" onClick={() => props.onFinished?.()}>
              {t(props.finishLabel ?? "common.continue")}
            </button>
          </div>
        </Match>
        <Match when={busy()}>
          <h2 class="text-xl font-bold" data-testid="page-title">{t("gate.calibration.running.title")}</h2>
          <p class="opacity-80">{t("gate.calibration.running.body")}</p>
          <progress class="progress progress-primary w-full" value={percent()} max={100} />
          <p class="text-sm opacity-75 flex justify-between gap-2" data-testid="calibration-phase">
            <span>{phase()}</span>
            <span class="tabular-nums">{percent()}%</span>
          </p>
        </Match>
        <Match when={true}>
          <h2 class="text-xl font-bold" data-testid="page-title">{t("gate.calibration.idle.title")}</h2>
          <p class="opacity-80">{t("gate.calibration.idle.body")}</p>
          <div role="note" class="alert alert-warning alert-soft">
            <PlugIcon />
            <span>
              <Rich key="gate.calibration.idle.laptop" tags={{ b: (children) => <b>{children}</b> }} />
            </span>
          </div>
          <button type="button" class="btn btn-primary w-full" onClick={() => void start()}>
            {t("gate.calibration.start")}
          </button>
        </Match>
      </Switch>
    </div>
  );
}
