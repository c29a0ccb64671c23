// "Load config" and "Save config" of the Get Clips configure step.
import { createSignal, For, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { captionStyleName } from "../styles/records";
import { GENRES, normaliseSections } from "../getclips/config";
import type { GetClipsForm } from "../getclips/form";
import { NAME_MAX_CHARS } from "../lib/config";

export interface ConfigPreset {
  id: string;
  name: string;
  config: unknown;
}

const modeKey = (mode: string) => `presets.reframe.${mode}`;

export function genreLabel(genre: string): string {
  return (GENRES as readonly string[]).includes(genre) ? t(`presets.genre.${genre}`) : genre;
}

/** One line that tells saved configurations apart. */
export function presetSummary(config: unknown): string {
  const raw = (config ?? {}) as { detection?: { genre?: unknown } };
  const s = normaliseSections(config, true);
  const genre = typeof raw.detection?.genre === "string" ? raw.detection.genre : s.detection.genre;
  const [min, max] = s.detection.clip_length;
  return [
    genreLabel(genre),
    t("getClips.loadConfig.summary.clipLength", { min, max }),
    s.layout.ratio === "none"
      ? t("getClips.loadConfig.summary.originalRatio")
      : t("getClips.loadConfig.summary.ratioMode", { ratio: s.layout.ratio, mode: t(modeKey(s.layout.mode)) }),
    s.captions.enabled
      ? t("getClips.loadConfig.summary.captions", { style: captionStyleName(s.captions.style) })
      : t("getClips.loadConfig.summary.noCaptions"),
    s.editing_style.enabled ? t("getClips.loadConfig.summary.edited") : t("getClips.loadConfig.summary.noEditing"),
  ].join(" · ");
}

/** The saved name that the typed one would replace, compared without case. */
// The database compares preset names with only A to Z folded: "Émission" and
// "émission" are two presets there, so they must not look like one here.
const foldAscii = (name: string) => name.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function sameNamed(presets: ConfigPreset[], name: string): ConfigPreset | undefined {
  const wanted = foldAscii(name.trim());
  return wanted ? presets.find((p) => foldAscii(p.name) === wanted) : undefined;
}

export function ConfigPresetButtons(props: { form: GetClipsForm }): JSX.Element {
  const [presets, setPresets] = createSignal<ConfigPreset[]>([]);
  const [listLoading, setListLoading] = createSignal(false);
  const [listError, setListError] = createSignal<ErrorPayload | null>(null);
  const [open, setOpen] = createSignal<"load" | "save" | null>(null);
  const [name, setName] = createSignal("");
  const [saving, setSaving] = createSignal(false);
  const [saveError, setSaveError] = createSignal<ErrorPayload | null>(null);
  const [deleting, setDeleting] = createSignal<string | null>(null);
  const [deleteError, setDeleteError] = createSignal<ErrorPayload | null>(null);

  const reload = async () => {
    setListLoading(true);
    setListError(null);
    try {
      setPresets(await invoke("list_config_presets"));
    } catch (caught) {
      setListError(normaliseError(caught, supportableError("getClips.configPresets.loadFailed")));
    } finally {
      setListLoading(false);
    }
  };

  const openDialog = (which: "load" | "save") => {
    setName("");
    setSaveError(null);
    setDeleteError(null);
    setOpen(which);
    void reload();
  };

  const save = async () => {
    const trimmed = name().trim();
    if (!trimmed || saving()) return;
    setSaving(true);
    setSaveError(null);
    try {
      await invoke("save_config_preset", { input: { name: trimmed, config: props.form.slices() } });
      setOpen(null);
      void reload();
    } catch (caught) {
      setSaveError(normaliseError(caught, supportableError("getClips.saveConfig.failed")));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (id: string) => {
    setDeleting(id);
    setDeleteError(null);
    try {
      await invoke("delete_config_preset", { id });
      await reload();
    } catch (caught) {
      setDeleteError(normaliseError(caught, supportableError("getClips.loadConfig.deleteFailed")));
    } finally {
      setDeleting(null);
    }
  };

  const replacing = () => sameNamed(presets(), name());

  return (
    <div class="flex gap-2">
      <button type="button" class="btn btn-sm" onClick={() => openDialog("load")}>
        {t("getClips.configPresets.load")}
      </button>
      <button type="button" class="btn btn-sm" onClick={() => openDialog("save")}>
        {t("getClips.configPresets.save")}
      </button>

      <Modal open={open() === "save"} onClose={() => setOpen(null)} dismissable={!saving()}>
        <h3 class="text-lg font-semibold">{t("getClips.saveConfig.title")}</h3>
        <p class="text-sm opacity-80 mt-1">{t("getClips.saveConfig.body")}</p>
        <label class="form-control mt-4 flex flex-col gap-1">
          <span class="text-sm font-medium">{t("getClips.saveConfig.name")}</span>
          <input
            class="input w-full"
            value={name()}
            maxLength={NAME_MAX_CHARS}
            placeholder={t("getClips.saveConfig.namePlaceholder")}
            disabled={saving()}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
            }}
          />
          <Show when={name().length >= NAME_MAX_CHARS}>
            <span class="text-xs text-warning">{t("ui.nameLimit", { max: NAME_MAX_CHARS })}</span>
          </Show>
        </label>
        <Show when={replacing()}>
          {(p) => <p class="text-sm text-warning mt-2">{t("getClips.saveConfig.replaceWarning", { name: p().name })}</p>}
        </Show>
        <Show when={saveError()}>
          {(e) => <ErrorPanel class="mt-3" error={e()} context={t("getClips.saveConfig.errorContext")} />}
        </Show>
        <div class="modal-action">
          <button type="button" class="btn" disabled={saving()} onClick={() => setOpen(null)}>
            {t("common.cancel")}
          </button>
          <button type="button" class="btn btn-primary" disabled={!name().trim() || saving()} onClick={() => void save()}>
            <Show when={saving()}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {replacing() ? t("getClips.saveConfig.replace") : t("common.save")}
          </button>
        </div>
      </Modal>

      <Modal open={open() === "load"} onClose={() => setOpen(null)} boxClass="max-w-2xl">
        <h3 class="text-lg font-semibold">{t("getClips.loadConfig.title")}</h3>
        <p class="text-sm opacity-80 mt-1">{t("getClips.loadConfig.body")}</p>
        <Show when={deleteError()}>
          {(e) => <ErrorPanel class="mt-3" error={e()} context={t("getClips.loadConfig.deleteErrorContext")} />}
        </Show>
        <div class="mt-4 flex flex-col gap-2">
          <Show
            when={!listLoading() || presets().length > 0}
            fallback={<p class="opacity-70">{t("common.loading")}</p>}
          >
            <Show
              when={!listError()}
              fallback={<ErrorPanel error={listError()!} context={t("getClips.loadConfig.loadErrorContext")} onRetry={() => void reload()} />}
            >
              <Show when={presets().length > 0} fallback={<p class="opacity-70">{t("getClips.loadConfig.empty")}</p>}>
                <For each={presets()}>
                  {(preset) => (
                    <div class="flex items-center gap-3 rounded-box bg-base-200 p-3" data-testid="config-preset">
                      <div class="min-w-0 flex-1">
                        <p class="font-medium truncate">{preset.name}</p>
                        <p class="text-xs opacity-70">{presetSummary(preset.config)}</p>
                      </div>
                      <button
                        type="button"
                        class="btn btn-sm btn-primary"
                        onClick={() => {
                          props.form.applyPreset(preset.config);
                          setOpen(null);
                        }}
                      >
                        {t("getClips.loadConfig.use")}
                      </button>
                      <button type="button" class="btn btn-sm btn-ghost" disabled={deleting() === preset.id} onClick={() => void remove(preset.id)}>
                        {t("common.delete")}
                      </button>
                    </div>
                  )}
                </For>
              </Show>
            </Show>
          </Show>
        </div>
        <div class="modal-action">
          <button type="button" class="btn" onClick={() => setOpen(null)}>
            {t("common.close")}
          </button>
        </div>
      </Modal>
    </div>
  );
}
