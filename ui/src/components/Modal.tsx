// A native modal dialog, opened and closed as `open` changes.
import { createEffect, Show, type JSX } from "solid-js";
import { t } from "../i18n";

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  dismissable?: boolean;
  boxClass?: string;
  children: JSX.Element;
}

export function Modal(props: ModalProps): JSX.Element {
  let dialog!: HTMLDialogElement;
  const dismissable = () => props.dismissable !== false;

  createEffect(() => {
    if (props.open && !dialog.open) dialog.showModal();
    else if (!props.open && dialog.open) dialog.close();
  });

  return (
    <dialog
      ref={dialog}
      class="modal"
      // Chromium lets a repeated Escape close the dialog even when its cancel
      // event is refused; refusing the key itself keeps it open.
      onKeyDown={(e) => {
        if (e.key === "Escape" && !dismissable()) e.preventDefault();
      }}
      onCancel={(e) => {
        if (!dismissable()) e.preventDefault();
      }}
      onClose={() => props.onClose()}
    >
      <div class={`modal-box ${props.boxClass ?? ""}`}>{props.children}</div>
      <Show when={dismissable()}>
        <form method="dialog" class="modal-backdrop">
          <button type="submit">{t("common.close")}</button>
        </form>
      </Show>
    </dialog>
  );
}
