// What the page says when the backend stops answering it: a notice while it
// asks again, and, once a new start of the application has refused the page's
// session, a screen over everything that says where to open Brolvek again
// (the pages behind it could only fail).
import { createEffect, Match, Switch, type JSX } from "solid-js";
import { connectionState } from "../bridge/connection";
import { Icon } from "../components/Icon";
import { t } from "../i18n";

export function ConnectionNotice(props: { pages: HTMLElement }): JSX.Element {
  // Nothing behind the screen takes the keyboard either.
  createEffect(() => (props.pages.inert = connectionState() === "ended"));
  return (
    <Switch>
      <Match when={connectionState() === "lost"}>
        <div class="fixed inset-x-0 top-0 z-[60] flex justify-center p-2" data-testid="connection-lost">
          <div role="status" class="alert alert-warning w-auto shadow-lg">
            <span class="loading loading-spinner loading-sm" aria-hidden="true" />
            <span>{t("ui.connection.lost")}</span>
          </div>
        </div>
      </Match>
      <Match when={connectionState() === "ended"}>
        <div class="fixed inset-0 z-[60] flex items-center justify-center bg-base-100 p-6" data-testid="connection-ended">
          <div role="alert" class="flex max-w-md flex-col items-center gap-3 text-center">
            <Icon name="warning" class="size-10 text-warning" />
            <h2 class="text-xl font-semibold">{t("ui.connection.ended.title")}</h2>
            <p>{t("ui.connection.ended.body")}</p>
          </div>
        </div>
      </Match>
    </Switch>
  );
}
