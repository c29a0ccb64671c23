// Before any page: the missing components are downloaded, the device tuned
// when the backend asks, and a default model chosen. Every failed check lets
// the user in rather than blocking.
import { createResource, createSignal, Match, onMount, Show, Switch, type JSX } from "solid-js";
import { invoke, useEvent } from "../bridge";
import type { AssetsStatus } from "../bridge/commandTypes";
import type { AssetsProgress } from "../bridge/eventTypes";
import { ErrorPanel } from "../components/ErrorPanel";
import { CalibrationPanel } from "./CalibrationPanel";
import { Icon } from "../components/Icon";
import { LanguageSelect } from "../components/LanguageSelect";
import { OutsideRouter } from "../components/support";
import { formatBytes, t } from "../i18n";
import { eventError, normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import { ApiKeyHelpDialog } from "../shared/ApiKeyHelp";
import { ModelPicker, type ModelChoice } from "../shared/ModelPicker";
import { OpenAiKeyField } from "../shared/OpenAiKeyField";
import { startUpdates } from "../updates/store";
import { UpdateNotice } from "../updates/UpdateNotice";

export type GateState = "boot" | "download" | "calibrate" | "model" | "ready";

function Frame(props: { wide?: boolean; children: JSX.Element }): JSX.Element {
  return (
    <OutsideRouter.Provider value={true}>
      <div class="min-h-screen bg-base-200 p-4 flex flex-col" data-testid="setup-gate">
        <div class="flex justify-end">
          <LanguageSelect class="w-40" />
        </div>
        <UpdateNotice compact />
        <div class="flex flex-1 items-center justify-center">
          <div class="card w-full bg-base-100 shadow-lg" classList={{ "max-w-4xl": props.wide, "max-w-lg": !props.wide }}>
            <div class="card-body gap-4">{props.children}</div>
          </div>
        </div>
      </div>
    </OutsideRouter.Provider>
  );
}

function DownloadScreen(props: {
  status: AssetsStatus | null;
  progress: AssetsProgress | null;
  downloading: boolean;
  error: ErrorPayload | null;
  onStart: () => void;
}): JSX.Element {
  const percent = () => Math.round((props.progress?.fraction ?? 0) * 100);
  const remaining = () => Math.max(0, (props.status?.total_bytes ?? 0) - (props.status?.present_bytes ?? 0));
  return (
    <Frame>
      <Icon name="download" class="size-8 text-primary" />
      <h2 class="text-xl font-bold" data-testid="page-title">{t("gate.download.title")}</h2>
      <p class="opacity-80">{t("gate.download.body")}</p>
      <Show when={props.error}>{(e) => <ErrorPanel error={e()} context={t("gate.download.errorContext")} />}</Show>
      <Show
        when={props.downloading}
        fallback={
          <button type="button" class="btn btn-primary w-full" onClick={props.onStart}>
            {props.error ? t("gate.download.retry") : t("gate.download.start", { size: formatBytes(remaining()) })}
          </button>
        }
      >
        <progress class="progress progress-primary w-full" value={percent()} max={100} />
        <p class="text-sm opacity-75 tabular-nums">
          {t("gate.download.progress", {
            downloaded: formatBytes(props.progress?.downloaded_bytes ?? 0),
            total: formatBytes(props.progress?.total_bytes || props.status?.total_bytes || 0),
          })}{" "}
          · {percent()}%
        </p>
      </Show>
    </Frame>
  );
}

// Tuning: the calibration panel; whatever the outcome, its finish button moves on.
function CalibrateScreen(props: { onFinish: () => void }): JSX.Element {
  return (
    <Frame>
      <Icon name="gauge" class="size-8 text-primary" />
      <CalibrationPanel force={false} finishLabel="common.continue" onFinished={props.onFinish} />
    </Frame>
  );
}

function ModelScreen(props: { onReady: () => void }): JSX.Element {
  const [models, { refetch }] = createResource(() => invoke("list_llm_models"));
  // Until the key field reports, no key counts as stored.
  const [keyStored, setKeyStored] = createSignal(false);
  const [choice, setChoice] = createSignal<ModelChoice | null>(null);
  const [saving, setSaving] = createSignal(false);
  const [saveError, setSaveError] = createSignal<ErrorPayload | null>(null);
  const [help, setHelp] = createSignal(false);
  const needsKey = () => choice()?.provider === "openai" && !keyStored();
  const blocked = () => !choice() || needsKey();

  const proceed = async () => {
    const chosen = choice();
    if (!chosen || saveError()) return props.onReady();
    setSaving(true);
    try {
      await invoke("set_default_llm_model", { model: chosen });
      props.onReady();
    } catch (caught) {
      setSaveError(normaliseError(caught, plainError("gate.model.saveFailed")));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Frame wide>
      <Icon name="sparkles" class="size-8 text-primary" />
      <h2 class="text-xl font-bold" data-testid="page-title">{t("gate.model.title")}</h2>
      <p class="opacity-80">{t("gate.model.body")}</p>
      <Show when={!models.loading} fallback={<span class="loading loading-spinner loading-lg self-center" />}>
        <Show
          when={!models.error}
          fallback={
            <ErrorPanel
              error={normaliseError(models.error, supportableError("gate.model.loadFailed"))}
              context={t("gate.model.errorContext")}
              onRetry={() => void refetch()}
            />
          }
        >
          <ModelPicker
            models={models() ?? []}
            choice={choice()}
            onChange={setChoice}
            footer={
              <div class="flex flex-col gap-2 rounded-box border border-base-300 p-3" data-testid="gate-key">
                <p class="text-sm font-semibold">{t("gate.model.key.title")}</p>
                <p class="text-xs opacity-75">{t("gate.model.key.body")}</p>
                <button type="button" class="link link-primary self-start text-sm" onClick={() => setHelp(true)}>
                  {t("gate.model.key.howTo")}
                </button>
                <OpenAiKeyField hideHelp testBelow onStatus={(status) => setKeyStored(status.present)} />
              </div>
            }
          />
          <ApiKeyHelpDialog open={help()} onClose={() => setHelp(false)} />
        </Show>
      </Show>
      <Show when={saveError()}>
        {(e) => (
          <>
            <ErrorPanel error={e()} variant="warning" context={t("gate.model.errorContext")} />
            <p class="text-sm opacity-75">{t("gate.model.saveFailedHint")}</p>
          </>
        )}
      </Show>
      <button type="button" class="btn btn-primary" disabled={saving() || (blocked() && !saveError())} onClick={() => void proceed()}>
        <Show when={saving()}>
          <span class="loading loading-spinner loading-sm" />
        </Show>
        {saveError() ? t("gate.model.continueAnyway") : t("common.continue")}
      </button>
      <Show when={blocked() && !saveError()}>
        <p class="text-sm opacity-75 text-center">{needsKey() ? t("gate.model.needsKey") : t("gate.model.pickModel")}</p>
      </Show>
    </Frame>
  );
}

export function SetupGate(props: { children: JSX.Element }): JSX.Element {
  startUpdates();
  const [state, setState] = createSignal<GateState>("boot");
  const [status, setStatus] = createSignal<AssetsStatus | null>(null);
  const [progress, setProgress] = createSignal<AssetsProgress | null>(null);
  const [downloading, setDownloading] = createSignal(false);
  const [downloadError, setDownloadError] = createSignal<ErrorPayload | null>(null);

  const modelCheck = async () => {
    try {
      const answer = await invoke("default_llm_model");
      setState(answer?.chosen ? "ready" : "model");
    } catch {
      setState("ready");
    }
  };

  const tuningCheck = async () => {
    try {
      const answer = await invoke("calibration_status");
      if (answer?.needed) return setState("calibrate");
    } catch {
      /* an unreadable tuning status skips tuning */
    }
    await modelCheck();
  };

  const startDownload = async () => {
    setDownloadError(null);
    setDownloading(true);
    try {
      await invoke("download_assets");
    } catch (caught) {
      setDownloading(false);
      setDownloadError(normaliseError(caught, plainError("gate.download.startFailed")));
    }
  };

  useEvent("assets://progress", (payload) => {
    if (!payload) return;
    setProgress(payload);
    if (payload.status === "completed") {
      setDownloading(false);
      void tuningCheck();
    } else if (payload.status === "failed") {
      setDownloading(false);
      setDownloadError(eventError(payload.error, plainError("gate.download.failed")));
    } else {
      setDownloading(true);
    }
  });

  onMount(async () => {
    try {
      const assets = await invoke("assets_status");
      setStatus(assets);
      if (assets.ready) return void tuningCheck();
      setState("download");
      if (assets.present_bytes > 0) void startDownload();
    } catch {
      setState("ready");
    }
  });

  return (
    <Switch>
      <Match when={state() === "ready"}>{props.children}</Match>
      <Match when={state() === "boot"}>
        <div class="flex min-h-screen items-center justify-center" data-testid="gate-boot">
          <span class="loading loading-spinner loading-lg" />
        </div>
      </Match>
      <Match when={state() === "download"}>
        <DownloadScreen status={status()} progress={progress()} downloading={downloading()} error={downloadError()} onStart={() => void startDownload()} />
      </Match>
      <Match when={state() === "calibrate"}>
        <CalibrateScreen onFinish={() => void modelCheck()} />
      </Match>
      <Match when={state() === "model"}>
        <ModelScreen onReady={() => setState("ready")} />
      </Match>
    </Switch>
  );
}
