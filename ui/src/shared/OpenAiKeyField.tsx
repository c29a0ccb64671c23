// The cloud API key: typed once, kept protected by the backend, shown only by its last characters.
import { createSignal, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";

export function OpenAiKeyField(props: { present: boolean; hint: string | null; onSaved: (hint: string | null) => void; label?: string }): JSX.Element {
  const [key, setKey] = createSignal("");
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const save = async () => {
    setError(null);
    try {
      const status = await invoke<{ present: boolean; hint: string | null }>("set_openai_api_key", { key: key().trim() });
      setKey("");
      props.onSaved(status?.hint ?? null);
    } catch (caught) {
      setError(normaliseError(caught, supportableError("gate.openaiKey.updateFailed")));
    }
  };
  return (
    <div class="flex flex-col gap-2">
      <Show when={props.present}>
        <p class="text-sm text-success">{t("gate.openaiKey.saved", { hint: props.hint ?? "" })}</p>
      </Show>
      <div class="join w-full">
        <input class="input join-item flex-1" type="password" autocomplete="off" value={key()} aria-label={props.label ?? t("gate.model.key.title")}
          onInput={(e) => setKey(e.currentTarget.value)} />
        <button type="button" class="btn join-item" disabled={!key().trim()} onClick={() => void save()}>
          {props.present ? t("gate.openaiKey.replace") : t("common.save")}
        </button>
      </div>
      <Show when={error()}>{(e) => <ErrorPanel error={e()} context={t("gate.openaiKey.errorContext")} />}</Show>
    </div>
  );
}
