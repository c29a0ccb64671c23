// The cloud API key: typed once, kept protected by the backend and never read
// back; the page sees only whether one is stored and its last characters.
import { createSignal, onMount, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { ApiKeyHelpDialog } from "./ApiKeyHelp";

import type { KeyStatus } from "../bridge/commandTypes";
export type { KeyStatus };

export function OpenAiKeyField(props: {
  /** Leave out the help link (the caller offers its own). */
  hideHelp?: boolean;
  /** The test button under the field, in both modes. */
  testBelow?: boolean;
  label?: string;
  onStatus?: (status: KeyStatus) => void;
}): JSX.Element {
  const [status, setStatus] = createSignal<KeyStatus | null>(null);
  const [replacing, setReplacing] = createSignal(false);
  const [key, setKey] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [testing, setTesting] = createSignal(false);
  const [tested, setTested] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const [help, setHelp] = createSignal(false);
  const stored = () => status()?.present === true;
  const entry = () => replacing() || !stored();

  const fetchStatus = async () => {
    try {
      const next = await invoke("openai_key_status");
      setStatus(next);
      props.onStatus?.(next);
    } catch (caught) {
      setError(normaliseError(caught, supportableError("gate.openaiKey.updateFailed")));
    }
  };
  onMount(() => void fetchStatus());

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (caught) {
      setError(normaliseError(caught, supportableError("gate.openaiKey.updateFailed")));
    } finally {
      setBusy(false);
      setTesting(false);
    }
  };
  const save = () => {
    const typed = key().trim();
    if (!typed || busy()) return;
    setTested(false);
    void run(async () => {
      await invoke("set_openai_api_key", { key: typed });
      setKey("");
      setReplacing(false);
      await fetchStatus();
    });
  };
  const remove = () =>
    void run(async () => {
      setTested(false);
      await invoke("clear_openai_api_key");
      await fetchStatus();
    });
  const test = () => {
    setTesting(true);
    setTested(false);
    void run(async () => {
      await invoke("test_openai_api_key");
      setTested(true);
    });
  };
  const cancel = () => {
    setKey("");
    setReplacing(false);
  };

  const testButton = (below: boolean) => (
    <button type="button" class="btn btn-sm" classList={{ "self-start": below }} disabled={busy() || (below && !stored())} onClick={test}>
      <Show when={testing()} fallback={below ? <Icon name="plug" class="size-4" /> : null}>
        <span class="loading loading-spinner loading-xs" />
      </Show>
      {testing() ? t("gate.openaiKey.testing") : t("gate.openaiKey.test")}
    </button>
  );

  return (
    <div class="flex flex-col gap-2" data-testid="openai-key-field">
      <Show when={status()} fallback={<span class="loading loading-spinner loading-sm" />}>
        <Show
          when={entry()}
          fallback={
            <div class="flex flex-wrap items-center gap-2">
              <span class="flex-1 text-sm text-success" data-testid="openai-key-saved">
                {t("gate.openaiKey.saved", { hint: status()!.hint })}
              </span>
              <Show when={!props.testBelow}>{testButton(false)}</Show>
              <button type="button" class="btn btn-sm" disabled={busy()} onClick={() => setReplacing(true)}>
                {t("gate.openaiKey.replace")}
              </button>
              <button type="button" class="btn btn-sm btn-ghost" disabled={busy()} onClick={remove}>
                {t("common.remove")}
              </button>
            </div>
          }
        >
          <div class="flex flex-wrap gap-2">
            <input
              class="input input-sm min-w-48 flex-1 font-mono"
              type="password"
              autocomplete="off"
              spellcheck={false}
              placeholder="sk-proj-…"
              value={key()}
              disabled={busy()}
              aria-label={props.label ?? t("gate.model.key.title")}
              onInput={(e) => setKey(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  save();
                }
              }}
            />
            <button type="button" class="btn btn-sm btn-primary" disabled={busy() || !key().trim()} onClick={save}>
              {t("common.save")}
            </button>
            <Show when={stored()}>
              <button type="button" class="btn btn-sm btn-ghost" disabled={busy()} onClick={cancel}>
                {t("common.cancel")}
              </button>
            </Show>
          </div>
        </Show>
        <Show when={props.testBelow}>{testButton(true)}</Show>
      </Show>
      <Show when={tested()}>
        <p class="text-sm text-success" role="status">
          {t("gate.openaiKey.connected")}
        </p>
      </Show>
      <Show when={error()}>{(e) => <ErrorPanel error={e()} context={t("gate.openaiKey.errorContext")} onDismiss={() => setError(null)} />}</Show>
      <Show when={!props.hideHelp}>
        <button type="button" class="link link-primary self-start text-sm" onClick={() => setHelp(true)}>
          {t("gate.openaiKey.howTo")}
        </button>
        <ApiKeyHelpDialog open={help()} onClose={() => setHelp(false)} />
      </Show>
    </div>
  );
}
