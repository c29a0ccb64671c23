// The saved-prompts dialog of the detection and editing sections.
import { createEffect, createSignal, For, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import type { PromptPreset } from "../bridge/commandTypes";
import { ErrorPanel } from "../components/ErrorPanel";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";

export function SavedPromptsDialog(props: {
  open: boolean;
  kind: "detect" | "edit";
  current: string;
  onUse: (text: string) => void;
  onClose: () => void;
}): JSX.Element {
  const [rows, setRows] = createSignal<PromptPreset[]>([]);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [manageError, setManageError] = createSignal<ErrorPayload | null>(null);

  const load = async () => {
    setLoadError(null);
    try {
      setRows(await invoke("list_prompt_presets", { kind: props.kind }));
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("getClips.savedPrompts.loadFailed")));
    }
  };

  createEffect(() => {
    if (!props.open) return;
    setManageError(null);
    void load();
  });

  const manage = async (call: () => Promise<unknown>, fallback: string) => {
    setManageError(null);
    try {
      await call();
    } catch (caught) {
      setManageError(normaliseError(caught, supportableError(fallback)));
    }
    await load();
  };

  return (
    <Modal open={props.open} onClose={props.onClose} boxClass="max-w-2xl">
      <div class="flex items-center justify-between gap-3">
        <h3 class="text-lg font-semibold">{t("getClips.savedPrompts.title")}</h3>
        <button
          type="button"
          class="btn btn-sm"
          disabled={props.current.trim() === ""}
          onClick={() =>
            void manage(
              () => invoke("create_prompt_preset", { kind: props.kind, promptText: props.current.trim() }),
              "getClips.savedPrompts.saveFailed",
            )
          }
        >
          {t("getClips.savedPrompts.saveCurrent")}
        </button>
      </div>
      <Show when={manageError()}>
        {(e) => <ErrorPanel class="mt-3" error={e()} context={t("getClips.savedPrompts.manageErrorContext")} />}
      </Show>
      <div class="mt-4 flex flex-col gap-2">
        <Show
          when={!loadError()}
          fallback={<ErrorPanel error={loadError()!} context={t("getClips.savedPrompts.loadErrorContext")} onRetry={() => void load()} />}
        >
          <Show when={rows().length > 0} fallback={<p class="opacity-70">{t("getClips.savedPrompts.empty")}</p>}>
            <For each={rows()}>
              {(row) => (
                <div class="rounded-box bg-base-200 p-3 flex flex-col gap-2">
                  <pre class="max-h-32 overflow-auto whitespace-pre-wrap font-mono text-xs">{row.prompt_text}</pre>
                  <div class="flex justify-end gap-2">
                    <button
                      type="button"
                      class="btn btn-xs btn-ghost"
                      onClick={() => void manage(() => invoke("delete_prompt_preset", { id: row.id }), "getClips.savedPrompts.deleteFailed")}
                    >
                      {t("common.delete")}
                    </button>
                    <button
                      type="button"
                      class="btn btn-xs btn-primary"
                      onClick={() => {
                        props.onUse(row.prompt_text);
                        props.onClose();
                      }}
                    >
                      {t("getClips.savedPrompts.use")}
                    </button>
                  </div>
                </div>
              )}
            </For>
          </Show>
        </Show>
      </div>
      <div class="modal-action">
        <button type="button" class="btn" onClick={props.onClose}>
          {t("common.close")}
        </button>
      </div>
    </Modal>
  );
}
