// The logos a clip can carry as a watermark.
import { For, onMount, Show, type JSX } from "solid-js";
import { fileSrc } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { createFileShelf, ShelfNotes } from "./fileShelf";
import { deleteLogo, logoFilters, logos, logosFailure, refreshLogos, saveLogo } from "./logos";
import { LOGO_EXTENSIONS } from "./media";

const LOGO_EXAMPLE = "/home/you/Pictures/logo.png";

export function WatermarksTab(): JSX.Element {
  const loadError = (): ErrorPayload | null => {
    const failed = logosFailure();
    return failed && normaliseError(failed.error, supportableError("library.watermarks.loadFailed"));
  };
  onMount(() => void refreshLogos());

  const shelf = createFileShelf({
    filters: logoFilters,
    save: saveLogo,
    remove: deleteLogo,
    uploadFailedKey: "library.watermarks.uploadFailed",
    removeFailedKey: "library.watermarks.deleteFailed",
  });

  return (
    <div class="flex flex-col gap-4" data-testid="watermarks-tab">
      <div class="flex justify-end">
        <button type="button" class="btn btn-primary btn-sm" disabled={shelf.busy()} onClick={() => void shelf.browse()}>
          <Icon name="upload" class="size-4" />
          {t("library.watermarks.upload")}
        </button>
      </div>
      <ShelfNotes shelf={shelf} example={LOGO_EXAMPLE} extensions={LOGO_EXTENSIONS} context={t("library.watermarks.manageContext")} />
      <Show when={loadError()}>{(e) => <ErrorPanel error={e()} context={t("library.watermarks.loadContext")} onRetry={() => void refreshLogos()} />}</Show>
      <Show when={logos()} fallback={<Show when={!loadError()}><p class="opacity-70">{t("common.loading")}</p></Show>}>
        {(shown) => (
          <Show
            when={shown().length > 0}
            fallback={
              <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-8 text-center">
                <Icon name="star" class="size-8 text-primary" />
                <p class="opacity-80">{t("library.watermarks.empty")}</p>
              </div>
            }
          >
            <div class="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(10rem,1fr))]">
              <For each={shown()}>
                {(path) => (
                  <figure class="group relative flex aspect-square items-center justify-center rounded-box bg-base-200 p-3" data-testid="logo-card">
                    <img class="max-h-full max-w-full object-contain" src={fileSrc(path)} alt={t("library.watermarks.alt")} loading="lazy" />
                    <button
                      type="button"
                      class="btn btn-error btn-xs btn-square absolute right-2 top-2"
                      aria-label={t("library.watermarks.delete")}
                      title={t("library.watermarks.delete")}
                      onClick={() => void shelf.remove(path)}
                    >
                      <Icon name="close" class="size-3" />
                    </button>
                  </figure>
                )}
              </For>
            </div>
          </Show>
        )}
      </Show>
    </div>
  );
}
