// "/settings": the sections in a list beside (or, on small windows, above)
// the chosen one; the chosen section is the address's `tab`.
import { For, Match, Switch, type JSX } from "solid-js";
import { useSearchParams } from "@solidjs/router";
import { Icon, type IconName } from "../components/Icon";
import { t } from "../i18n";
import { UpdateRow } from "../updates/UpdateNotice";
import { AboutSection, GeneralSection, KeysSection, PerformanceSection, StorageSection } from "./sections";

export const SECTIONS: Array<{ id: string; icon: IconName }> = [
  { id: "general", icon: "sliders" },
  { id: "keys", icon: "key" },
  { id: "performance", icon: "gauge" },
  { id: "storage", icon: "database" },
  { id: "about", icon: "info" },
];

/** The section the address asks for; a missing or unknown one is General. */
export function sectionFromQuery(value: unknown): string {
  return typeof value === "string" && SECTIONS.some((s) => s.id === value) ? value : "general";
}

export default function SettingsPage(): JSX.Element {
  const [params, setParams] = useSearchParams();
  const section = () => sectionFromQuery(params.tab);
  return (
    <div class="flex flex-col gap-4 p-4 lg:p-6">
      <div>
        <p class="text-xs font-semibold uppercase tracking-wide text-primary">{t("settings.page.eyebrow")}</p>
        <h2 class="text-2xl font-bold">{t("settings.page.title")}</h2>
      </div>
      <div class="flex flex-col gap-4 lg:flex-row lg:items-start">
        <nav aria-label={t("settings.page.title")} class="lg:w-56 lg:shrink-0">
          <ul class="menu menu-horizontal lg:menu-vertical w-full flex-nowrap gap-1 overflow-x-auto rounded-box bg-base-200 p-1">
            <For each={SECTIONS}>
              {(entry) => (
                <li>
                  <button
                    type="button"
                    class="whitespace-nowrap"
                    classList={{ "menu-active": section() === entry.id }}
                    aria-current={section() === entry.id ? "page" : undefined}
                    data-testid={`settings-section-${entry.id}`}
                    onClick={() => setParams({ tab: entry.id })}
                  >
                    <Icon name={entry.icon} class="size-4" />
                    {t(`settings.section.${entry.id}`)}
                  </button>
                </li>
              )}
            </For>
          </ul>
        </nav>
        <div class="flex min-w-0 flex-1 flex-col gap-4">
          <Switch>
            <Match when={section() === "keys"}>
              <KeysSection />
            </Match>
            <Match when={section() === "performance"}>
              <PerformanceSection />
            </Match>
            <Match when={section() === "storage"}>
              <StorageSection />
            </Match>
            <Match when={section() === "about"}>
              <AboutSection updateRow={<UpdateRow />} />
            </Match>
            <Match when={true}>
              <GeneralSection />
            </Match>
          </Switch>
        </div>
      </div>
    </div>
  );
}
