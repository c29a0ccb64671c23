// "/library": fonts, logos and the media kinds in tabs; the open tab lives in
// the address. Each tab is built when opened and dropped when another opens.
import { For, Match, Switch, type JSX } from "solid-js";
import { useSearchParams } from "@solidjs/router";
import { t } from "../i18n";
import { FontsTab } from "./FontsTab";
import { MediaTab } from "./MediaTab";
import { TAB_KINDS, TABS, tabFromQuery, type LibraryTab } from "./media";
import { WatermarksTab } from "./WatermarksTab";

export default function LibraryPage(): JSX.Element {
  const [params, setParams] = useSearchParams();
  const tab = () => tabFromQuery(params.tab);
  const choose = (next: LibraryTab) => setParams({ tab: next });
  return (
    <div class="flex flex-col gap-4 p-4 lg:p-6">
      <div>
        <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("library.eyebrow")}</p>
        <h2 class="text-2xl font-bold" data-testid="library-title">{t("library.title")}</h2>
        <p class="text-sm opacity-75">{t("library.description")}</p>
      </div>
      <div role="tablist" class="tabs tabs-border overflow-x-auto flex-nowrap" aria-label={t("library.title")}>
        <For each={TABS}>
          {(id) => (
            <button
              type="button"
              role="tab"
              class="tab whitespace-nowrap"
              classList={{ "tab-active": tab() === id }}
              aria-selected={tab() === id}
              data-testid={`library-tab-${id}`}
              onClick={() => choose(id)}
            >
              {t(`library.tab.${id}`)}
            </button>
          )}
        </For>
      </div>
      <Switch>
        <Match when={tab() === "fonts"}>
          <FontsTab />
        </Match>
        <Match when={tab() === "watermarks"}>
          <WatermarksTab />
        </Match>
        <Match when={TAB_KINDS[tab()]} keyed>
          {(kind) => <MediaTab kind={kind} />}
        </Match>
      </Switch>
    </div>
  );
}
