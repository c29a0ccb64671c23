// A confirmation that runs a command: it cannot be dismissed while it runs and
// keeps its failure until closed or tried again.
import { createSignal, Show, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";

export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  body: string;
  confirmLabel: string;
  failureKey: string;
  /** Whether the failure offers to contact support (it does unless told otherwise). */
  supportable?: boolean;
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
}): JSX.Element {
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  const close = () => {
    if (busy()) return;
    setError(null);
    props.onClose();
  };
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await props.onConfirm();
      setBusy(false);
      close();
    } catch (caught) {
      const failure = normaliseError(caught, supportableError(props.failureKey));
      setError(props.supportable === false ? { ...failure, support: false } : failure);
      setBusy(false);
    }
  };
  return (
    <Modal open={props.open} onClose={close} dismissable={!busy()}>
      <h3 class="text-lg font-semibold">{props.title}</h3>
      <p class="mt-2 opacity-80">{props.body}</p>
      <Show when={error()}>{(e) => <ErrorPanel class="mt-3" error={e()} />}</Show>
      <div class="modal-action">
        <button type="button" class="btn" disabled={busy()} onClick={close}>
          {t("common.cancel")}
        </button>
        <button type="button" class="btn btn-error" disabled={busy()} onClick={() => void confirm()}>
          <Show when={busy()}>
            <span class="loading loading-spinner loading-sm" />
          </Show>
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
