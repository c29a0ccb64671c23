// The music menu of the tools rail: the library's songs, searched and paged,
// each a card that adds the song over the active segment (or gives it to the
// selected music item) and a button that previews it; Upload adds a song to
// the library through the add-media dialog.
import { createEffect, createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { fileSrc, invoke } from "../../bridge";
import { ErrorPanel } from "../../components/ErrorPanel";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { Rich } from "../../i18n/Rich";
import { AddMediaDialog } from "../../library/AddMediaDialog";
import { SEARCH_QUIET_MS, shownName, type Asset } from "../../library/media";
import { createPagedList } from "../../shared/pagedList";
import { PagedListFooter } from "../../shared/PagedListFooter";
import { pressCard } from "../drop";
import type { Editor } from "../state";
import { soundOps, type Song } from "./sources";

export const SONG_PAGE = 20;

/** The small picture that follows a dragged song card. */
function ghostOf(name: string): HTMLElement {
  const ghost = document.createElement("div");
  ghost.className = "badge badge-success gap-1 shadow";
  ghost.textContent = `♪ ${name}`;
  return ghost;
}

export function MusicMenu(props: { editor: Editor }): JSX.Element {
  const ed = props.editor;
  const ops = soundOps(ed);
  const [typed, setTyped] = createSignal("");
  const [query, setQuery] = createSignal("");
  const [everListed, setEverListed] = createSignal(false);
  const [uploading, setUploading] = createSignal(false);

  let quiet: ReturnType<typeof setTimeout> | undefined;
  const onSearch = (value: string) => {
    setTyped(value);
    clearTimeout(quiet);
    quiet = setTimeout(() => setQuery(value), SEARCH_QUIET_MS);
  };
  const clear = () => {
    clearTimeout(quiet);
    setTyped("");
    setQuery("");
  };
  onCleanup(() => clearTimeout(quiet));

  const list = createPagedList<Asset>(
    (offset, limit) => invoke("list_assets_page", { kind: "song", offset, limit, query: query(), tags: [] }),
    SONG_PAGE,
    query,
  );
  onMount(() => void list.refresh());
  createEffect(() => {
    if (list.items().length > 0) setEverListed(true);
  });

  // One preview at a time; it stops when the menu's content goes.
  const [previewing, setPreviewing] = createSignal<string | null>(null);
  let player: HTMLAudioElement | undefined;
  const stopPreview = () => {
    player?.pause();
    setPreviewing(null);
  };
  const preview = (asset: Asset) => {
    if (!player) return;
    if (previewing() === asset.id) {
      stopPreview();
      return;
    }
    player.src = fileSrc(asset.path);
    setPreviewing(asset.id);
    void player.play().catch(() => setPreviewing(null));
  };
  onCleanup(() => {
    player?.pause();
    player?.removeAttribute("src");
  });

  const selectedMusic = () => {
    const sel = ed.selection();
    return sel?.kind === "music" && ed.doc().musics[sel.index] ? sel.index : null;
  };
  const songOf = (a: Asset): Song => ({ id: a.id, name: a.name, path: a.path });
  const choose = (a: Asset) => {
    const index = selectedMusic();
    if (index !== null) ops.updateMusic(index, { assetId: a.id, path: a.path, name: a.name });
    else ops.addMusic(songOf(a));
  };

  const card = (a: Asset) => {
    const label = () => t(selectedMusic() !== null ? "editor.tools.music.swap" : "editor.tools.music.add", { name: shownName(a.name) });
    let press: { dragged: () => boolean } | null = null;
    return (
      <button
        type="button"
        class="btn btn-ghost btn-sm min-w-0 flex-1 touch-none justify-start"
        title={label()}
        aria-label={label()}
        onPointerDown={(e) => (press = pressCard(e, { onDrop: (span) => ops.addMusicForSegment(songOf(a), span), ghost: () => ghostOf(shownName(a.name)) }))}
        onClick={() => {
          if (!press?.dragged()) choose(a);
          press = null;
        }}
        data-testid="music-card"
      >
        <Icon name="audio" class="size-4 shrink-0 text-primary" />
        <span class="truncate">{shownName(a.name)}</span>
      </button>
    );
  };

  return (
    <div class="flex flex-col gap-2" data-testid="music-menu">
      <div class="flex items-center gap-2">
        <h3 class="flex-1 font-semibold">{t("editor.tools.music.title")}</h3>
        <button type="button" class="btn btn-primary btn-xs" onClick={() => setUploading(true)} data-testid="music-upload">
          <Icon name="upload" class="size-3.5" />
          {t("editor.tools.upload")}
        </button>
      </div>
      <p class="text-xs opacity-70">{selectedMusic() !== null ? t("editor.tools.music.hint.swap") : t("editor.tools.hint.addToSegment")}</p>
      <Show when={everListed() || typed() !== ""}>
        <input
          type="search"
          class="input input-sm w-full"
          value={typed()}
          placeholder={t("editor.tools.music.search")}
          aria-label={t("editor.tools.music.search")}
          onInput={(e) => onSearch(e.currentTarget.value)}
          data-testid="music-search"
        />
      </Show>
      <div class="flex max-h-80 flex-col gap-1 overflow-y-auto">
        <Show
          when={list.items().length > 0}
          fallback={
            <Show when={!list.loading()} fallback={<span class="loading loading-spinner loading-sm mx-auto my-4" />}>
              <Show
                when={!list.error()}
                fallback={<ErrorPanel error={list.error()!} context={t("editor.tools.music.loadErrorContext")} onRetry={() => void list.retry()} />}
              >
                <Show
                  when={query() === ""}
                  fallback={
                    <p class="p-2 text-sm opacity-80" data-testid="music-no-matches">
                      <Rich key="editor.tools.music.noMatches" tags={{ clear: (c) => <button type="button" class="link" onClick={clear}>{c}</button> }} />
                    </p>
                  }
                >
                  <p class="p-2 text-sm opacity-80" data-testid="music-empty">
                    {t("editor.tools.music.empty")}
                  </p>
                </Show>
              </Show>
            </Show>
          }
        >
          <For each={list.items()}>
            {(a) => {
              const playing = () => previewing() === a.id;
              const playLabel = () => (playing() ? t("editor.tools.music.stop") : t("editor.tools.music.play", { name: shownName(a.name) }));
              return (
                <div class="flex items-center gap-1 rounded-box hover:bg-base-200" data-testid="music-row">
                  {card(a)}
                  <button
                    type="button"
                    class="btn btn-ghost btn-xs btn-square"
                    title={playLabel()}
                    aria-label={playLabel()}
                    aria-pressed={playing()}
                    onClick={() => preview(a)}
                    data-testid="music-preview"
                  >
                    <Icon name={playing() ? "pause" : "play"} class="size-3.5" />
                  </button>
                </div>
              );
            }}
          </For>
          <PagedListFooter list={list} />
        </Show>
      </div>
      <audio ref={player} class="hidden" onEnded={() => setPreviewing(null)} onError={() => setPreviewing(null)} />
      <AddMediaDialog
        kind="song"
        open={uploading()}
        onClose={() => setUploading(false)}
        failureKey="editor.tools.music.uploadFailed"
        errorContext={t("editor.tools.music.uploadErrorContext")}
        onImported={() => void list.refresh()}
      />
    </div>
  );
}
