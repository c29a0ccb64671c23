// Which library songs, or which footage and images, the AI may use in a run.
import { createEffect, createResource, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { fileSrc, invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import type { Asset, AssetKind } from "../library/media";
import { Rich } from "../i18n/Rich";
import { createPagedList } from "../shared/pagedList";
import { PagedListFooter } from "../shared/PagedListFooter";
import { VideoStill } from "../shared/VideoStill";

export type PoolKind = "music" | "broll";

export const POOL_KINDS: Record<PoolKind, AssetKind[]> = { music: ["song"], broll: ["footage", "image"] };
const PAGE_SIZE = 24;
const SEARCH_DELAY_MS = 250;
const SHOWN_TAGS = 12;
const FIRST_LOAD_MS = 320;

/** Ids of the library's items of some kinds; built-in ones included. */
export async function libraryIds(kinds: AssetKind[]): Promise<Set<string>> {
  const lists = await Promise.all(kinds.map((kind) => invoke("list_assets", { kind })));
  return new Set(lists.flat().map((a) => a.id));
}

/** How many of a pool's ids the library still has; the plain length until the library is known. */
export function poolCount(pool: string[], known: Set<string> | undefined): number {
  return known ? pool.filter((id) => known.has(id)).length : pool.length;
}

export function PoolDialog(props: { open: boolean; kind: PoolKind; pool: string[]; onApply: (ids: string[]) => void; onClose: () => void }): JSX.Element {
  const [selected, setSelected] = createSignal<Set<string>>(new Set());
  const [known, setKnown] = createSignal<Set<string> | undefined>(undefined);
  const [shown, setShown] = createSignal<AssetKind>(POOL_KINDS[props.kind][0]!);
  const [typed, setTyped] = createSignal("");
  const [query, setQuery] = createSignal("");
  const [tags, setTags] = createSignal<string[]>([]);
  const [expanded, setExpanded] = createSignal(false);
  const [warming, setWarming] = createSignal(true);
  const [playing, setPlaying] = createSignal<string | null>(null);
  const audio = new Audio();
  audio.onended = () => setPlaying(null);
  onCleanup(() => audio.pause());

  createEffect(
    on(
      () => props.open,
      (open) => {
        if (!open) {
          audio.pause();
          setPlaying(null);
          return;
        }
        setSelected(new Set(props.pool));
        setKnown(undefined);
        setShown(POOL_KINDS[props.kind][0]!);
        setWarming(true);
        const timer = setTimeout(() => setWarming(false), FIRST_LOAD_MS);
        onCleanup(() => clearTimeout(timer));
        libraryIds(POOL_KINDS[props.kind]).then(setKnown, () => {});
      },
    ),
  );

  createEffect(() => {
    const text = typed();
    const timer = setTimeout(() => setQuery(text.trim()), SEARCH_DELAY_MS);
    onCleanup(() => clearTimeout(timer));
  });

  const switchKind = (kind: AssetKind) => {
    setShown(kind);
    setTyped("");
    setQuery("");
    setTags([]);
    setExpanded(false);
  };

  const [allTags] = createResource(
    () => (props.open ? shown() : null),
    async (kind) => {
      const list = await invoke("asset_tags", { kind }).catch(() => [] as string[]);
      return kind === shown() ? list : [];
    },
  );

  const list = createPagedList<Asset>(
    (offset, limit) => invoke("list_assets_page", { kind: shown(), offset, limit, query: query(), tags: tags() }),
    PAGE_SIZE,
    () => (props.open ? `${shown()}|${query()}|${tags().join(",")}` : null),
  );

  const toggle = (id: string) =>
    setSelected((held) => {
      const next = new Set(held);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const filtered = () => query() !== "" || tags().length > 0;
  const clearFilters = () => {
    setTyped("");
    setQuery("");
    setTags([]);
  };
  const selectedKnown = () => {
    const k = known();
    return [...selected()].filter((id) => !k || k.has(id));
  };
  const play = (asset: Asset) => {
    if (playing() === asset.id) {
      audio.pause();
      setPlaying(null);
      return;
    }
    audio.src = fileSrc(asset.path);
    audio.currentTime = 0;
    setPlaying(asset.id);
    audio.play().catch(() => setPlaying(null));
  };
  const visibleTags = () => (expanded() ? allTags() ?? [] : (allTags() ?? []).slice(0, SHOWN_TAGS));
  const hiddenTags = () => Math.max(0, (allTags() ?? []).length - SHOWN_TAGS);

  return (
    <Modal open={props.open} onClose={props.onClose} boxClass="max-w-3xl">
      <h3 class="text-lg font-semibold">{t(`getClips.poolDialog.title.${props.kind}`)}</h3>
      <p class="text-sm opacity-75">{t(`getClips.poolDialog.body.${props.kind}`)}</p>
      <Show when={props.kind === "broll"}>
        <div role="tablist" class="tabs tabs-border mt-2">
          <For each={POOL_KINDS.broll}>
            {(kind) => (
              <button type="button" role="tab" class="tab" classList={{ "tab-active": shown() === kind }} aria-selected={shown() === kind} onClick={() => switchKind(kind)}>
                {t(kind === "footage" ? "library.tab.footage" : "library.tab.images")}
              </button>
            )}
          </For>
        </div>
      </Show>
      <div class="mt-3 flex flex-col gap-2">
        <input class="input input-sm w-full" type="search" value={typed()} placeholder={t("getClips.poolDialog.search")}
          aria-label={t("getClips.poolDialog.search")} onInput={(e) => setTyped(e.currentTarget.value)} />
        <div class="flex flex-wrap gap-1">
          <For each={visibleTags()}>
            {(tag) => (
              <button type="button" class="badge cursor-pointer" classList={{ "badge-primary": tags().includes(tag) }} aria-pressed={tags().includes(tag)}
                onClick={() => setTags((held) => (held.includes(tag) ? held.filter((x) => x !== tag) : [...held, tag]))}>
                {tag}
              </button>
            )}
          </For>
          <Show when={hiddenTags() > 0}>
            <button type="button" class="badge badge-ghost cursor-pointer" onClick={() => setExpanded(!expanded())}>
              {expanded() ? t("getClips.poolDialog.tags.showLess") : t("getClips.poolDialog.tags.more", { count: hiddenTags() })}
            </button>
          </Show>
          <Show when={filtered()}>
            <button type="button" class="btn btn-xs btn-ghost" onClick={clearFilters}>{t("getClips.poolDialog.clearFilters")}</button>
          </Show>
        </div>
      </div>
      <div class="mt-3 max-h-[50vh] overflow-y-auto" data-testid="pool-list">
        <Show when={!warming() && !(list.loading() && list.items().length === 0)} fallback={<p class="opacity-70">{t("common.loading")}</p>}>
          <Show when={list.items().length > 0} fallback={
            <Show when={!filtered()} fallback={
              <p class="text-sm"><Rich key="getClips.poolDialog.noMatches" tags={{ clear: (c) => <button type="button" class="link" onClick={clearFilters}>{c}</button> }} /></p>
            }>
              <Show when={list.error()} fallback={<p class="opacity-70">{t(`getClips.poolDialog.empty.${shown()}`)}</p>}>
                {(e) => <ErrorPanel error={e()} context={t("getClips.poolDialog.loadErrorContext")} onRetry={() => void list.retry()} />}
              </Show>
            </Show>
          }>
            <Show when={shown() === "song"} fallback={
              <div class="grid grid-cols-3 gap-2 sm:grid-cols-4">
                <For each={list.items()}>
                  {(asset) => (
                    <button type="button" class="relative rounded-box border-2 p-1 text-start text-xs"
                      classList={{ "border-primary": selected().has(asset.id), "border-transparent": !selected().has(asset.id) }}
                      aria-pressed={selected().has(asset.id)} onClick={() => toggle(asset.id)}>
                      <Show when={shown() === "image"} fallback={<VideoStill class="aspect-video w-full rounded bg-base-300 object-cover" src={fileSrc(asset.path)} startSecs={0.1} />}>
                        <img class="aspect-video w-full rounded bg-base-300 object-cover" src={fileSrc(asset.path)} alt="" loading="lazy" />
                      </Show>
                      <span class="mt-1 block truncate">{asset.name}</span>
                      <Show when={selected().has(asset.id)}>
                        <span class="badge badge-primary badge-xs absolute right-2 top-2" aria-hidden="true">✓</span>
                      </Show>
                    </button>
                  )}
                </For>
              </div>
            }>
              <ul class="flex flex-col gap-1">
                <For each={list.items()}>
                  {(asset) => (
                    <li class="flex items-center gap-2 rounded-box bg-base-200 p-2">
                      <input type="checkbox" class="checkbox checkbox-sm" checked={selected().has(asset.id)} aria-label={asset.name} onChange={() => toggle(asset.id)} />
                      <span class="min-w-0 flex-1">
                        <span class="block truncate font-medium">{asset.name}</span>
                        <Show when={asset.description.trim() || asset.tags.join(", ")}>
                          {(line) => <span class="block truncate text-xs opacity-70">{line()}</span>}
                        </Show>
                      </span>
                      <button type="button" class="btn btn-xs" onClick={() => play(asset)}>
                        {playing() === asset.id ? t("getClips.poolDialog.stop") : t("getClips.poolDialog.play")}
                      </button>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
          </Show>
          <PagedListFooter list={list} />
        </Show>
      </div>
      <div class="modal-action items-center">
        <span class="flex-1 text-sm opacity-75">
          <Show when={selectedKnown().length > 0} fallback={t("getClips.poolDialog.noneSelected")}>
            {t("getClips.poolDialog.selected", { count: selectedKnown().length })}{" "}
            <button type="button" class="link" onClick={() => setSelected(new Set<string>())}>{t("getClips.poolDialog.clearSelection")}</button>
          </Show>
        </span>
        <button type="button" class="btn" onClick={props.onClose}>{t("common.cancel")}</button>
        <button type="button" class="btn btn-primary" onClick={() => {
          props.onApply(known() ? selectedKnown() : [...selected()]);
          props.onClose();
        }}>{t("getClips.poolDialog.apply")}</button>
      </div>
    </Modal>
  );
}
