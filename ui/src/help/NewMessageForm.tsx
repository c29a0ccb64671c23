// A new message to support: subject, body, screenshots and, for a problem
// report, the computer details. Sending opens the new conversation.
import { createResource, createSignal, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { formatNumber, t } from "../i18n";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { SUPPORT_EMAIL } from "../lib/config";
import { BODY_MAX, canSend, counterShown, SUBJECT_MAX, type Kind, type PreFill, type SentThread } from "./records";
import { ScreenshotPicker } from "./ScreenshotPicker";
import { ComputerDetails } from "./ComputerDetails";

function Counter(props: { length: number; max: number }): JSX.Element {
  return (
    <Show when={counterShown(props.length, props.max)}>
      <span class="text-xs tabular-nums" classList={{ "text-error font-semibold": props.length > props.max, "opacity-60": props.length <= props.max }} data-testid="counter">
        {formatNumber(props.length)}/{formatNumber(props.max)}
      </span>
    </Show>
  );
}

function DetailsBox(props: { checked: boolean; disabled: boolean; onChange: (checked: boolean) => void }): JSX.Element {
  const [details] = createResource(() => invoke("support_diagnostics"));
  return (
    <div class="flex flex-col gap-2 rounded-box border border-base-300 p-3" data-tour="help-diagnostics">
      <label class="flex cursor-pointer items-center gap-2">
        <input
          type="checkbox"
          class="checkbox checkbox-sm"
          checked={props.checked}
          disabled={props.disabled}
          onChange={(e) => props.onChange(e.currentTarget.checked)}
        />
        <span class="text-sm font-medium">{t("help.diagnostics.include")}</span>
      </label>
      <Show when={props.checked}>
        <p class="text-xs opacity-70">{t("help.diagnostics.privacy")}</p>
        <div class="max-h-60 overflow-y-auto rounded-box bg-base-200 p-3">
          <Show
            when={details.state === "ready" && details() && typeof details() === "object" ? details() : null}
            fallback={
              <Show when={!details.error}>
                <div class="skeleton h-24 w-full" data-testid="specs-loading" />
              </Show>
            }
          >
            {(record) => <ComputerDetails details={record()} />}
          </Show>
        </div>
      </Show>
    </div>
  );
}

export function NewMessageForm(props: {
  kind: Kind;
  preFill: PreFill | null;
  online: boolean;
  /** False in a build without a support service: nothing can be sent. */
  available?: boolean;
  onOpened: (thread: SentThread) => void;
}): JSX.Element {
  // The form is made anew for each kind, so its state starts from the pre-fill once.
  const kind = props.kind;
  const [subject, setSubject] = createSignal(props.preFill?.subject ?? "");
  const [body, setBody] = createSignal(props.preFill?.body ?? "");
  const [screenshots, setScreenshots] = createSignal<string[]>([]);
  const [attachDetails, setAttachDetails] = createSignal(kind === "bug");
  const [sending, setSending] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const ready = () => props.available !== false && canSend(subject(), body(), sending(), props.online);

  const send = async (e?: Event) => {
    e?.preventDefault();
    if (!ready()) return;
    setSending(true);
    setError(null);
    try {
      const thread = await invoke("create_support_ticket", {
        kind,
        subject: subject().trim(),
        body: body().trim(),
        includeDiagnostics: kind === "bug" && attachDetails(),
        images: screenshots(),
      });
      props.onOpened(thread);
    } catch (caught) {
      setError(normaliseError(caught, plainError("help.form.sendFailed", { email: SUPPORT_EMAIL })));
    } finally {
      setSending(false);
    }
  };

  return (
    <form class="flex flex-col gap-4" data-tour="help-form" data-testid="help-form" onSubmit={(e) => void send(e)}>
      <div>
        <h2 class="text-xl font-semibold">{t(`help.kind.${kind}.title`)}</h2>
        <p class="text-sm opacity-75">{t(`help.kind.${kind}.blurb`)}</p>
      </div>
      <label class="flex flex-col gap-1">
        <span class="flex items-center justify-between gap-2 text-sm font-medium">
          {t("help.form.subject.label")}
          <Counter length={subject().length} max={SUBJECT_MAX} />
        </span>
        <input
          type="text"
          class="input w-full"
          classList={{ "input-error": subject().length > SUBJECT_MAX }}
          name="subject"
          placeholder={t(`help.kind.${kind}.subject.placeholder`)}
          value={subject()}
          disabled={sending()}
          onInput={(e) => setSubject(e.currentTarget.value)}
        />
      </label>
      <label class="flex flex-col gap-1">
        <span class="flex items-center justify-between gap-2 text-sm font-medium">
          {t("help.form.body.label")}
          <Counter length={body().length} max={BODY_MAX} />
        </span>
        <textarea
          class="textarea min-h-40 w-full"
          classList={{ "textarea-error": body().length > BODY_MAX }}
          name="body"
          placeholder={t(`help.kind.${kind}.body.placeholder`)}
          value={body()}
          disabled={sending()}
          onInput={(e) => setBody(e.currentTarget.value)}
        />
      </label>
      <ScreenshotPicker paths={screenshots()} disabled={sending()} onChange={setScreenshots} />
      <Show when={kind === "bug"}>
        <DetailsBox checked={attachDetails()} disabled={sending()} onChange={setAttachDetails} />
      </Show>
      <Show when={error()}>{(e) => <ErrorPanel error={e()} hideSupport />}</Show>
      <div class="flex flex-wrap items-center gap-3">
        <button type="submit" class="btn btn-primary" disabled={!ready()}>
          <Show when={sending()} fallback={t(`help.kind.${kind}.submit`)}>
            <span class="loading loading-spinner loading-sm" />
            {t("help.form.sending")}
          </Show>
        </button>
        <Show when={props.available === false} fallback={<Show when={!props.online}><span class="text-sm opacity-75">{t("help.form.offline")}</span></Show>}>
          <span class="text-sm opacity-75" data-testid="form-unavailable">{t("help.page.unavailable")}</span>
        </Show>
      </div>
    </form>
  );
}
