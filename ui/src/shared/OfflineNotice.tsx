// Shown while a page that needs the internet is offline; checks again every 15 s.
import { createEffect, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { checking, checkOnline, isChecking, online, startOnlineWatch } from "./online";

const RECHECK_MS = 15_000;

export function OfflineNotice(props: { when: boolean; message: string }): JSX.Element {
  onMount(startOnlineWatch);
  const shown = () => props.when && !online();

  createEffect(() => {
    if (!shown()) return;
    const timer = setInterval(() => {
      if (!isChecking()) void checkOnline();
    }, RECHECK_MS);
    onCleanup(() => clearInterval(timer));
  });

  return (
    <Show when={shown()}>
      <div role="status" class="alert alert-warning alert-soft">
        <Icon name="wifiOff" class="size-5 shrink-0" />
        <p class="flex-1">
          <span class="font-medium">{t("ui.offlineBanner.offline")}</span> {props.message}
        </p>
        <button type="button" class="btn btn-sm" disabled={checking()} onClick={() => void checkOnline()}>
          <Show when={checking()} fallback={t("ui.offlineBanner.checkAgain")}>
            <span class="loading loading-spinner loading-xs" />
            {t("ui.offlineBanner.checking")}
          </Show>
        </button>
      </div>
    </Show>
  );
}
