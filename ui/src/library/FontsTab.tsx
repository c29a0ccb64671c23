// The fonts tab: built-in and added families with a sample in each, search,
// and adding or removing the user's own font files.
import { createSignal, For, onMount, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";
import { loadFamily, removeFamily, resolveFont, type FontEntry } from "../styles/fonts";
import { createFileShelf, ShelfNotes } from "./fileShelf";
import { FONT_EXTENSIONS } from "./media";

const FONT_EXAMPLE = "/home/you/Fonts/MyFont.ttf";

export function fontsMatching(fonts: readonly FontEntry[], query: string): FontEntry[] {
  const needle = query.trim().toLowerCase();
  return needle === "" ? [...fonts] : fonts.filter((f) => f.family.toLowerCase().includes(needle));
}

export function FontsTab(): JSX.Element {
  const [fonts, setFonts] = createSignal<FontEntry[] | null>(null);
  const [loadError, setLoadError] = createSignal<ErrorPayload | null>(null);
  const [query, setQuery] = createSignal("");

  const load = async () => {
    setLoadError(null);
    try {
      setFonts(await invoke("list_fonts"));
    } catch (caught) {
      setLoadError(normaliseError(caught, supportableError("library.fonts.loadFailed")));
    }
  };
  onMount(() => void load());

  const shelf = createFileShelf({
    filters: () => [{ name: t("library.fonts.fileType"), extensions: [...FONT_EXTENSIONS] }],
    save: async (path) => {
      const added = await invoke("save_font", { path });
      // A replaced file must be loaded anew.
      removeFamily(added.family);
      await load();
      void loadFamily(added.family);
    },
    remove: async (family) => {
      await invoke("delete_font", { family });
      removeFamily(family);
      await load();
    },
    uploadFailedKey: "library.fonts.uploadFailed",
    removeFailedKey: "library.fonts.removeFailed",
  });

  const shown = () => fontsMatching(fonts() ?? [], query());
  return (
    <div class="flex flex-col gap-4" data-testid="fonts-tab">
      <div class="flex flex-wrap items-center gap-2">
        <Show when={(fonts()?.length ?? 0) > 0}>
          <input
            class="input min-w-56 flex-1"
            type="search"
            value={query()}
            placeholder={t("library.fonts.search")}
            aria-label={t("library.fonts.search")}
            onInput={(e) => setQuery(e.currentTarget.value)}
          />
        </Show>
        <button type="button" class="btn btn-primary btn-sm ms-auto" disabled={shelf.busy()} onClick={() => void shelf.browse()}>
          <Icon name="upload" class="size-4" />
          {t("library.fonts.upload")}
        </button>
      </div>
      <ShelfNotes shelf={shelf} example={FONT_EXAMPLE} extensions={FONT_EXTENSIONS} context={t("library.fonts.manageContext")} />
      <Show when={loadError()}>{(e) => <ErrorPanel error={e()} context={t("library.fonts.loadContext")} onRetry={() => void load()} />}</Show>
      <Show when={fonts()} fallback={<Show when={!loadError()}><p class="opacity-70">{t("common.loading")}</p></Show>}>
        <Show when={shown().length > 0 || query().trim() === ""} fallback={<p class="opacity-70">{t("library.fonts.noMatch", { query: query().trim() })}</p>}>
          <div class="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(12rem,1fr))]">
            <For each={shown()}>
              {(font) => (
                <article class="card card-border bg-base-100" data-testid="font-card">
                  <div class="card-body gap-1 p-3">
                    <p class="truncate text-4xl leading-tight" style={{ "font-family": resolveFont(font.family) }} aria-hidden="true">
                      {t("library.fonts.sample")}
                    </p>
                    <div class="flex items-center gap-2">
                      <span class="min-w-0 flex-1 truncate font-medium" title={font.family}>
                        {font.family}
                      </span>
                      <Show
                        when={font.is_builtin}
                        fallback={
                          <>
                            <span class="badge badge-sm badge-primary badge-soft">{t("library.fonts.custom")}</span>
                            <button
                              type="button"
                              class="btn btn-ghost btn-xs btn-square"
                              aria-label={t("library.fonts.remove")}
                              title={t("library.fonts.remove")}
                              onClick={() => void shelf.remove(font.family)}
                            >
                              <Icon name="close" class="size-3" />
                            </button>
                          </>
                        }
                      >
                        <span class="badge badge-sm badge-neutral">{t("library.badge.default")}</span>
                      </Show>
                    </div>
                  </div>
                </article>
              )}
            </For>
          </div>
        </Show>
      </Show>
    </div>
  );
}
