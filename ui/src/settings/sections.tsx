// The sections of the settings page. Each fetches what it shows when it is
// shown and keeps nothing once another section is chosen.
import { createResource, createSignal, For, Match, onMount, Show, Switch, type JSX } from "solid-js";
import { invoke, useEvent } from "../bridge";
import type { AssetsStatus, ClearCacheResult, LlmModelChoice, StorageUsage } from "../bridge/commandTypes";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { LanguageSelect } from "../components/LanguageSelect";
import { Modal } from "../components/Modal";
import { formatBytes, formatDate, formatRelativeDays, t } from "../i18n";
import { Rich } from "../i18n/Rich";
import { genericError, eventError, normaliseError, plainError, supportableError, type ErrorPayload } from "../lib/errors";
import { CalibrationPanel, CalibrationResults, type CalibrationStatus } from "../gate/CalibrationPanel";
import type { LlmModelInfo } from "../getclips/models";
import { ModelPicker, type ModelChoice } from "../shared/ModelPicker";
import { OpenAiKeyField } from "../shared/OpenAiKeyField";
import { online } from "../shared/online";
import { setThemePreference, themePreference, type ThemePreference } from "../shell/theme";
import builtInModels from "./built-in-models.json";

/** A titled box with an optional description. */
export function SettingsBox(props: { title: string; description?: string; testid?: string; children: JSX.Element }): JSX.Element {
  return (
    <section class="flex flex-col gap-4 rounded-box border border-base-300 bg-base-100 p-4 lg:p-5" data-testid={props.testid}>
      <div>
        <h3 class="text-lg font-semibold">{props.title}</h3>
        <Show when={props.description}>
          <p class="text-sm opacity-75">{props.description}</p>
        </Show>
      </div>
      {props.children}
    </section>
  );
}

function Row(props: { label: string; children: JSX.Element }): JSX.Element {
  return (
    <div class="flex flex-wrap items-center justify-between gap-3">
      <span class="font-medium">{props.label}</span>
      {props.children}
    </div>
  );
}

function Waiting(props: { text: string }): JSX.Element {
  return (
    <p class="flex items-center gap-2 text-sm opacity-75" role="status">
      <span class="loading loading-spinner loading-sm" />
      {props.text}
    </p>
  );
}

const THEMES: ThemePreference[] = ["light", "dark", "system"];

export function GeneralSection(): JSX.Element {
  return (
    <SettingsBox title={t("settings.general.appearance")}>
      <Row label={t("settings.general.theme.label")}>
        <div class="join" role="radiogroup" aria-label={t("settings.general.theme.label")}>
          <For each={THEMES}>
            {(theme) => (
              <button
                type="button"
                role="radio"
                class="btn btn-sm join-item"
                classList={{ "btn-primary": themePreference() === theme }}
                aria-checked={themePreference() === theme}
                onClick={() => setThemePreference(theme)}
              >
                {t(`settings.general.theme.${theme}`)}
              </button>
            )}
          </For>
        </div>
      </Row>
      <Row label={t("common.language")}>
        <LanguageSelect />
      </Row>
    </SettingsBox>
  );
}

export function KeysSection(): JSX.Element {
  const [models, setModels] = createSignal<LlmModelInfo[] | null>(null);
  const [current, setCurrent] = createSignal<LlmModelChoice | null>(null);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [saveError, setSaveError] = createSignal<ErrorPayload | null>(null);
  // Until the key status has arrived the key counts as present.
  const [keyPresent, setKeyPresent] = createSignal(true);

  const load = async () => {
    setLoadError(null);
    try {
      const [list, chosen] = await Promise.all([invoke("list_llm_models"), invoke("default_llm_model")]);
      setModels(list);
      setCurrent(chosen);
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("settings.keys.model.loadFailed")));
    }
  };
  onMount(() => void load());

  let saving = 0;
  const choose = async (model: ModelChoice) => {
    const previous = current();
    const mine = ++saving;
    setSaveError(null);
    setCurrent({ chosen: true, model });
    try {
      const saved = await invoke("set_default_llm_model", { model });
      if (mine === saving) setCurrent(saved);
    } catch (caught) {
      if (mine !== saving) return;
      setCurrent(previous);
      setSaveError(normaliseError(caught, plainError("settings.keys.model.saveFailed")));
    }
  };

  return (
    <>
      <SettingsBox title={t("settings.keys.model.title")} description={t("settings.keys.model.description")} testid="settings-model">
        <Show when={loadError()}>
          {(e) => <ErrorPanel error={e()} context={t("settings.keys.model.errorContext")} onRetry={() => void load()} />}
        </Show>
        <Show when={models() && current()} fallback={<Show when={!loadError()}><span class="loading loading-spinner loading-sm" /></Show>}>
          <ModelPicker models={models()!} choice={current()!.model} onChange={(m) => void choose(m)} />
        </Show>
        <Show when={saveError()}>
          {(e) => <ErrorPanel error={e()} context={t("settings.keys.model.errorContext")} onDismiss={() => setSaveError(null)} />}
        </Show>
        <Show when={current()?.model.provider === "openai" && !keyPresent()}>
          <p role="note" class="alert alert-warning alert-soft text-sm" data-testid="needs-key">
            <Icon name="warning" class="size-4" />
            {t("settings.keys.model.needsKey")}
          </p>
        </Show>
      </SettingsBox>
      <SettingsBox title={t("settings.keys.openai.title")} description={t("settings.keys.openai.description")} testid="settings-key">
        <OpenAiKeyField label={t("settings.keys.openai.title")} onStatus={(status) => setKeyPresent(status.present)} />
        <Show when={!online()}>
          <p role="note" class="text-sm text-warning">
            {t("settings.keys.openai.offline")}
          </p>
        </Show>
      </SettingsBox>
    </>
  );
}

/** The footer line of the measurement: a relative day under 30 days, a calendar date after. */
export function measuredText(measuredAt: string | null | undefined, now = Date.now()): string {
  const seconds = Number(measuredAt);
  if (!measuredAt || !Number.isFinite(seconds) || seconds <= 0) return t("calibration.performance.duration");
  const days = Math.max(0, Math.floor((now / 1000 - seconds) / 86400));
  return days < 30
    ? t("calibration.performance.measured", { when: formatRelativeDays(-days) })
    : t("calibration.performance.measuredOn", { date: formatDate(seconds * 1000) });
}

export function PerformanceSection(): JSX.Element {
  const [status, setStatus] = createSignal<CalibrationStatus | null>(null);
  const [loading, setLoading] = createSignal(false);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [measuring, setMeasuring] = createSignal(false);
  const [busy, setBusy] = createSignal(false);

  const load = async () => {
    setLoading(true);
    setLoadError(null);
    try {
      setStatus(await invoke("calibration_status"));
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("calibration.performance.loadFailed")));
    } finally {
      setLoading(false);
    }
  };
  onMount(() => void load());
  // However the dialog is closed (its button, Escape, a click beside it), a
  // run that ended in it has changed what is measured.
  const closeMeasuring = () => {
    setMeasuring(false);
    void load();
  };

  const stages = () => status()?.stages ?? [];
  const measuredError = () => {
    const error = status()?.error;
    return error ? normaliseError(error, genericError()) : null;
  };
  return (
    <SettingsBox title={t("calibration.performance.title")} description={t("calibration.performance.description")} testid="settings-performance">
      <Show when={loadError()}>
        {(e) => <ErrorPanel error={e()} context={t("calibration.performance.viewContext")} onRetry={() => void load()} />}
      </Show>
      <Show when={measuredError()}>
        {(e) => (
          <div class="flex flex-col gap-1">
            <ErrorPanel error={e()} variant="warning" context={t("calibration.performance.measureContext")} />
            <p class="text-sm opacity-75">{t("calibration.performance.fallback")}</p>
          </div>
        )}
      </Show>
      <Switch>
        <Match when={status()}>
          <Show
            when={stages().length > 0}
            fallback={
              <p class="flex items-center gap-2 opacity-80" data-testid="performance-empty">
                <Icon name="gauge" class="size-5 text-primary" />
                {t("calibration.performance.empty")}
              </p>
            }
          >
            <CalibrationResults stages={stages()} />
          </Show>
        </Match>
        <Match when={loading()}>
          <Waiting text={t("calibration.performance.checking")} />
        </Match>
      </Switch>
      <div class="flex flex-wrap items-center justify-between gap-2 border-t border-base-300 pt-3">
        <span class="text-sm opacity-75" data-testid="performance-measured">
          {measuredText(status()?.measured_at)}
        </span>
        <button type="button" class="btn btn-sm" classList={{ "btn-primary": stages().length === 0 }} onClick={() => setMeasuring(true)}>
          <Icon name="gauge" class="size-4" />
          {stages().length === 0 ? t("calibration.performance.measureNow") : t("calibration.performance.measureAgain")}
        </button>
      </div>
      <Modal open={measuring()} onClose={closeMeasuring} dismissable={!busy()} boxClass="max-w-lg">
        <Show when={measuring()}>
          <CalibrationPanel force finishLabel="common.close" onBusyChange={setBusy} onFinished={closeMeasuring} />
        </Show>
      </Modal>
    </SettingsBox>
  );
}


const STORAGE_ROWS: Array<[keyof StorageUsage, string]> = [
  ["clips_bytes", "clips"],
  ["proxies_bytes", "proxies"],
  ["artifacts_bytes", "analyses"],
  ["assets_bytes", "assets"],
  ["library_bytes", "library"],
  ["database_bytes", "database"],
  ["other_bytes", "other"],
];

export function StorageSection(): JSX.Element {
  const [usage, setUsage] = createSignal<StorageUsage | null>(null);
  const [loading, setLoading] = createSignal(false);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [clearing, setClearing] = createSignal(false);
  const [cleared, setCleared] = createSignal<ClearCacheResult | null>(null);
  const [clearError, setClearError] = createSignal<ErrorPayload | null>(null);

  const load = async () => {
    setLoading(true);
    setLoadError(null);
    try {
      setUsage(await invoke("storage_usage"));
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("settings.storage.loadFailed")));
    } finally {
      setLoading(false);
    }
  };
  onMount(() => void load());

  const clear = async () => {
    setClearing(true);
    setCleared(null);
    setClearError(null);
    try {
      setCleared(await invoke("clear_cache"));
      await load();
    } catch (caught) {
      setClearError(normaliseError(caught, supportableError("settings.storage.clear.failed")));
    } finally {
      setClearing(false);
    }
  };

  return (
    <SettingsBox title={t("settings.storage.title")} description={t("settings.storage.description")} testid="settings-storage">
      <Show when={loadError()}>
        {(e) => <ErrorPanel error={e()} context={t("settings.storage.errorContext")} onRetry={() => void load()} />}
      </Show>
      <Show when={usage()} fallback={<Show when={loading()}><Waiting text={t("settings.storage.measuring")} /></Show>}>
        {(u) => (
          <>
            <p class="text-2xl font-bold tabular-nums" data-testid="storage-total">
              {t("settings.storage.total", { size: formatBytes(u().total_bytes) })}
            </p>
            <ul class="flex flex-col divide-y divide-base-300" data-testid="storage-rows">
              <For each={STORAGE_ROWS}>
                {([field, row]) => (
                  <li class="flex items-start justify-between gap-3 py-2">
                    <div class="flex min-w-0 flex-col">
                      <span class="font-medium">{t(`settings.storage.row.${row}.label`)}</span>
                      <span class="text-xs opacity-70">{t(`settings.storage.row.${row}.hint`)}</span>
                    </div>
                    <span class="shrink-0 tabular-nums">{formatBytes(u()[field] as number)}</span>
                  </li>
                )}
              </For>
            </ul>
            <p class="text-sm opacity-80 break-all">
              <Rich key="settings.storage.location" params={{ path: u().root }} tags={{ path: (children) => <code class="font-mono">{children}</code> }} />
            </p>
            <p class="text-sm opacity-75">{t("settings.storage.note")}</p>
          </>
        )}
      </Show>
      <div class="flex flex-col gap-2 border-t border-base-300 pt-3">
        <div class="flex flex-wrap items-center justify-between gap-3">
          <div class="flex min-w-0 flex-col">
            <span class="font-medium">{t("settings.storage.clear.title")}</span>
            <span class="text-xs opacity-70">{t("settings.storage.clear.hint")}</span>
          </div>
          <button type="button" class="btn btn-sm" disabled={clearing()} onClick={() => void clear()}>
            <Show when={clearing()} fallback={<Icon name="broom" class="size-4" />}>
              <span class="loading loading-spinner loading-xs" />
            </Show>
            {t("settings.storage.clear.button")}
          </button>
        </div>
        <Show when={cleared()}>
          {(r) => (
            <p class="text-sm text-success" role="status" data-testid="cache-cleared">
              {t("settings.storage.clear.done", { size: formatBytes(r().freed_bytes) })}
            </p>
          )}
        </Show>
        <Show when={clearError()}>
          {(e) => <ErrorPanel error={e()} context={t("settings.storage.clear.context")} onDismiss={() => setClearError(null)} />}
        </Show>
      </div>
    </SettingsBox>
  );
}

/** The models that come with Brolvek, each with its maker, its task and its licence. */
function BuiltInModels(): JSX.Element {
  return (
    <div class="flex flex-col gap-1" data-testid="built-in-models">
      <h4 class="text-sm font-semibold">{t("settings.about.builtIn.title")}</h4>
      <ul class="flex flex-col gap-1 text-sm">
        <For each={builtInModels}>
          {(model) => (
            <li class="flex flex-wrap items-baseline gap-x-2">
              <span class="font-medium">{t("settings.about.builtIn.name", { name: model.name, maker: model.maker })}</span>
              <span class="opacity-80">{t(`settings.about.builtIn.task.${model.task}`)}</span>
              <span class="badge badge-ghost badge-sm">{t("settings.about.builtIn.licence", { licence: model.licence })}</span>
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}

export function AboutSection(props: { updateRow?: JSX.Element }): JSX.Element {
  const [info] = createResource(() => invoke("about_info").catch(() => null));
  const [status, setStatus] = createSignal<AssetsStatus | null>(null);
  const [checking, setChecking] = createSignal(false);
  const [checkError, setCheckError] = createSignal<ErrorPayload | null>(null);
  const [downloading, setDownloading] = createSignal(false);
  const [downloadError, setDownloadError] = createSignal<ErrorPayload | null>(null);

  const check = async () => {
    setChecking(true);
    setCheckError(null);
    try {
      const next = await invoke("assets_status");
      setStatus(next);
      return next;
    } catch (caught) {
      setCheckError(normaliseError(caught, supportableError("settings.about.checkFailed")));
      return null;
    } finally {
      setChecking(false);
    }
  };
  onMount(() => void check());

  useEvent("assets://progress", (payload) => {
    if (payload?.status === "completed") {
      setDownloading(false);
      void check();
    } else if (payload?.status === "failed") {
      setDownloading(false);
      setDownloadError(eventError(payload.error, plainError("settings.about.downloadFailed")));
      void check();
    } else if (payload) setDownloading(true);
  });

  const download = async () => {
    setDownloading(true);
    setDownloadError(null);
    try {
      await invoke("download_assets");
    } catch (caught) {
      setDownloading(false);
      setDownloadError(normaliseError(caught, plainError("settings.about.downloadStartFailed")));
      return;
    }
    const next = await check();
    if (next?.ready) setDownloading(false);
  };

  return (
    <>
      <SettingsBox title="Brolvek" testid="settings-about">
        <div class="flex flex-wrap items-center gap-2">
          <span data-testid="about-version">{t("settings.about.version", { version: info()?.version ?? "—" })}</span>
          <Show when={info()?.debug_build}>
            <span class="badge badge-warning badge-sm">{t("settings.about.devBuild")}</span>
          </Show>
        </div>
        <span class="text-sm opacity-80">{t("settings.about.platform", { platform: info()?.platform ?? "—" })}</span>
        {props.updateRow}
      </SettingsBox>
      <SettingsBox title={t("settings.about.models.title")} description={t("settings.about.models.description")} testid="settings-components">
        <Switch>
          <Match when={checking() && !status()}>
            <Waiting text={t("settings.about.checking")} />
          </Match>
          <Match when={checkError()}>
            {(e) => <ErrorPanel error={e()} context={t("settings.about.errorContext")} onRetry={() => void check()} />}
          </Match>
          {/* A platform whose manifest lists nothing to download: saying
              "All 0 files installed" would read as if something were missing. */}
          <Match when={status()?.ready && status()!.total_count === 0}>
            <p class="flex items-center gap-2 text-success" data-testid="components-built-in">
              <Icon name="checkCircle" class="size-5" />
              {t("settings.about.files.nothingToDownload")}
            </p>
          </Match>
          <Match when={status()?.ready}>
            <p class="flex items-center gap-2 text-success">
              <Icon name="checkCircle" class="size-5" />
              {t("settings.about.files.allPresent", { count: status()!.total_count, size: formatBytes(status()!.total_bytes) })}
            </p>
          </Match>
          <Match when={status()}>
            {(s) => (
              <div class="flex flex-wrap items-center justify-between gap-3">
                <span>{t("settings.about.files.missing", { count: s().pending_count, total: s().total_count })}</span>
                <button type="button" class="btn btn-sm btn-primary" disabled={downloading()} onClick={() => void download()}>
                  <Show when={downloading()} fallback={<Icon name="download" class="size-4" />}>
                    <span class="loading loading-spinner loading-xs" />
                  </Show>
                  {downloading() ? t("settings.about.downloading") : downloadError() ? t("common.tryAgain") : t("settings.about.download")}
                </button>
              </div>
            )}
          </Match>
        </Switch>
        <Show when={downloadError()}>
          {(e) => <ErrorPanel error={e()} context={t("settings.about.downloadErrorContext")} onDismiss={() => setDownloadError(null)} />}
        </Show>
        <BuiltInModels />
      </SettingsBox>
    </>
  );
}
