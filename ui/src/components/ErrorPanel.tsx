// The one panel every page uses to show a failure.
import { Show, useContext, type JSX } from "solid-js";
import { A } from "@solidjs/router";
import { t } from "../i18n";
import type { ErrorPayload } from "../lib/errors";
import { Icon } from "./Icon";
import { ContactSupportLink, InlineError, OutsideRouter } from "./support";

export interface ErrorPanelProps {
  error: ErrorPayload;
  context?: string;
  variant?: "error" | "warning";
  onRetry?: () => void;
  retryLabel?: string;
  action?: { href: string; label: string };
  onDismiss?: () => void;
  hideSupport?: boolean;
  class?: string;
}

export function ErrorPanel(props: ErrorPanelProps): JSX.Element {
  const outside = useContext(OutsideRouter);
  const showSupport = () => props.error.support && !props.hideSupport;
  const hasButtons = () => Boolean(props.onRetry || props.action || showSupport());
  return (
    <div
      role="alert"
      class={`alert items-start ${props.variant === "warning" ? "alert-warning" : "alert-error"} alert-soft ${props.class ?? ""}`}
    >
      <Icon name="warning" class="size-5 shrink-0 mt-0.5" />
      <div class="flex flex-col gap-2 min-w-0 flex-1">
        <p class="break-words">
          <InlineError error={props.error} />
        </p>
        <Show when={hasButtons()}>
          <div class="flex flex-wrap gap-2">
            <Show when={props.onRetry}>
              <button type="button" class="btn btn-sm" onClick={() => props.onRetry?.()}>
                {props.retryLabel ?? t("common.tryAgain")}
              </button>
            </Show>
            <Show when={props.action}>
              {(action) =>
                outside ? (
                  <a href={action().href} class="btn btn-sm btn-ghost">
                    {action().label}
                  </a>
                ) : (
                  <A href={action().href} class="btn btn-sm btn-ghost">
                    {action().label}
                  </A>
                )
              }
            </Show>
            <Show when={showSupport()}>
              <ContactSupportLink error={props.error} context={props.context} />
            </Show>
          </div>
        </Show>
      </div>
      <Show when={props.onDismiss}>
        <button
          type="button"
          class="btn btn-ghost btn-xs btn-square"
          aria-label={t("common.dismiss")}
          title={t("common.dismiss")}
          onClick={() => props.onDismiss?.()}
        >
          <Icon name="close" class="size-4" />
        </button>
      </Show>
    </div>
  );
}
