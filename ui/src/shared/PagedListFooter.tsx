// Below a paged list: the loading-more line, the list error, and the sentinel.
import { Show, type JSX } from "solid-js";
import { ErrorPanel } from "../components/ErrorPanel";
import { t } from "../i18n";
import type { PagedList } from "./pagedList";

export function PagedListFooter<T>(props: { list: PagedList<T> }): JSX.Element {
  const hasItems = () => props.list.items().length > 0;
  return (
    <div class="flex flex-col items-center gap-2 py-4">
      <Show when={props.list.loading() && hasItems()}>
        <p class="flex items-center gap-2 text-sm opacity-70">
          <span class="loading loading-spinner loading-xs" />
          {t("ui.infiniteScroll.loadingMore")}
        </p>
      </Show>
      <Show when={hasItems() && props.list.error()}>
        {(error) => (
          <ErrorPanel
            error={error()}
            context={t("ui.infiniteScroll.errorContext")}
            onRetry={() => void props.list.retry()}
            class="w-full"
          />
        )}
      </Show>
      <div ref={props.list.sentinel} class="h-px w-full" aria-hidden="true" />
    </div>
  );
}
