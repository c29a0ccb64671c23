// What a route shows until its page exists: its title and icon, nothing more.
import type { JSX } from "solid-js";
import { Icon, type IconName } from "../components/Icon";
import { t } from "../i18n";

export function EmptyPage(props: { titleKey: string; icon: IconName }): JSX.Element {
  return (
    <section class="flex h-full min-h-64 flex-col items-center justify-center gap-3 p-8 text-center" data-testid="empty-page">
      <div class="rounded-box bg-base-200 p-4 text-primary">
        <Icon name={props.icon} class="size-8" />
      </div>
      <h2 class="text-xl font-semibold">{t(props.titleKey)}</h2>
    </section>
  );
}
