// One media tab of the library: search and tag filter, the items page by page,
// and the dialogs that add, edit and delete them.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show, untrack, type JSX } from "solid-js";
import { fileSrc, invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { t } from "../i18n";
import { normaliseError, plainError, type ErrorPayload } from "../lib/errors";
import { AudioPlayer } from "../shared/AudioPlayer";
import { createPagedList, scrollContainer } from "../shared/pagedList";
import { PagedListFooter } from "../shared/PagedListFooter";
import { createProgressive } from "../shared/progressive";
import { TagInput } from "../shared/TagInput";
import { ConfirmDialog } from "../videos/ConfirmDialog";
import { AddMediaDialog } from "./AddMediaDialog";
import { forgetImport, unfinishedImports } from "./unfinishedImports";
import { blocksInView, sameRange, spaceOf, stepToward, type BlockRange } from "./blockWindow";
import { masonryColumns, PAGE_SIZE, savedName, SEARCH_QUIET_MS, shownName, TAGS_SHOWN, toColumns, toggleTag, type Asset, type AssetKind } from "./media";
import { NAME_MAX_CHARS } from "../lib/config";

// Cards are drawn in blocks, one block per frame, and only the blocks near
// the view are in the page (see blockWindow). The size divides every masonry
// column count, so item i still lands in column i mod the count.
const BLOCK = 12;
/** Gap between blocks (gap-3). */
const BLOCK_GAP_PX = 12;
/** How far above and below the view blocks are kept drawn, in view heights. */
const KEEP_VIEWS = 1;
/** The height assumed for a block never drawn. */
const BLOCK_ESTIMATE_PX = 600;

function TagChip(props: { tag: string; active: boolean; onToggle: () => void }): JSX.Element {
  return (
    <button
      type="button"
      class="badge cursor-pointer"
      classList={{ "badge-primary": props.active, "badge-ghost": !props.active }}
      aria-pressed={props.active}
      title={t("library.filterBy")}
      onClick={() => props.onToggle()}
    >
      {props.tag}
    </button>
  );
}

function AssetCard(props: { asset: Asset; kind: AssetKind; filter: string[]; onTag: (tag: string) => void; onEdit: () => void; onDelete: () => void }): JSX.Element {
  const name = () => shownName(props.asset.name);
  return (
    <article class="card card-border bg-base-100" data-testid="asset-card">
      <Show when={props.kind === "image"}>
        <img class="w-full rounded-t-box object-cover" src={fileSrc(props.asset.path)} alt={name()} loading="lazy" decoding="async" />
      </Show>
      <Show when={props.kind === "footage"}>
        <video class="aspect-video w-full rounded-t-box bg-black" src={fileSrc(props.asset.path)} controls preload="metadata" muted={props.asset.muted} />
      </Show>
      <div class="card-body gap-2 p-3">
        <Show when={props.kind === "song" || props.kind === "sfx"}>
          <AudioPlayer path={props.asset.path} durationSecs={props.asset.duration_ms !== null ? props.asset.duration_ms / 1000 : null} />
        </Show>
        <div class="flex items-start gap-2">
          <h3 class="min-w-0 flex-1 truncate font-semibold" title={name()} data-testid="asset-name">
            {name()}
          </h3>
          <Show when={props.asset.is_builtin}>
            <span class="badge badge-sm badge-neutral shrink-0">{t("library.badge.default")}</span>
          </Show>
        </div>
        <Show when={props.asset.description}>
          <p class="line-clamp-3 text-sm opacity-75">{props.asset.description}</p>
        </Show>
        <Show when={props.asset.tags.length > 0}>
          <div class="flex flex-wrap gap-1">
            <For each={props.asset.tags}>{(tag) => <TagChip tag={tag} active={props.filter.includes(tag)} onToggle={() => props.onTag(tag)} />}</For>
          </div>
        </Show>
        <div class="card-actions justify-end">
          <button type="button" class="btn btn-ghost btn-xs" aria-label={t("library.media.editNamed", { name: name() })} onClick={() => props.onEdit()}>
            {t("library.media.edit")}
          </button>
          <button type="button" class="btn btn-ghost btn-xs text-error" aria-label={t("library.media.deleteNamed", { name: name() })} onClick={() => props.onDelete()}>
            {t("common.delete")}
          </button>
        </div>
      </div>
    </article>
  );
}

function EditDialog(props: { asset: Asset | null; onClose: () => void; onSaved: () => void }): JSX.Element {
  const [name, setName] = createSignal("");
  const [description, setDescription] = createSignal("");
  const [tags, setTags] = createSignal<string[]>([]);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  createEffect(
    on(
      () => props.asset,
      (asset) => {
        if (!asset) return;
        setName(asset.name);
        setDescription(asset.description);
        setTags([...asset.tags]);
        setError(null);
      },
    ),
  );
  const save = async (e: Event) => {
    e.preventDefault();
    const asset = props.asset;
    if (!asset || busy()) return;
    setBusy(true);
    setError(null);
    try {
      await invoke("update_asset", { id: asset.id, name: savedName(name()), description: description().trim(), tags: tags() });
      setBusy(false);
      props.onSaved();
      props.onClose();
    } catch (caught) {
      setBusy(false);
      setError({ ...normaliseError(caught, plainError("library.media.saveFailed")), support: false });
    }
  };
  return (
    <Modal open={props.asset !== null} onClose={() => props.onClose()} dismissable={!busy()} boxClass="max-w-lg">
      <form class="flex flex-col gap-3" data-testid="edit-dialog" onSubmit={(e) => void save(e)}>
        <h3 class="text-lg font-semibold">{t("library.metadata.title")}</h3>
        <label class="flex flex-col gap-1">
          <span class="text-sm font-medium">{t("library.metadata.name")}</span>
          <input
            class="input w-full"
            type="text"
            value={name()}
            maxLength={NAME_MAX_CHARS}
            disabled={busy()}
            onInput={(e) => setName(e.currentTarget.value)}
          />
          <Show when={name().length >= NAME_MAX_CHARS}>
            <span class="text-xs text-warning" data-testid="name-limit">
              {t("ui.nameLimit", { max: NAME_MAX_CHARS })}
            </span>
          </Show>
        </label>
        <label class="flex flex-col gap-1">
          <span class="text-sm font-medium">{t("library.metadata.description")}</span>
          <textarea
            class="textarea w-full"
            rows={3}
            value={description()}
            disabled={busy()}
            placeholder={t("library.metadata.descriptionPlaceholder")}
            onInput={(e) => setDescription(e.currentTarget.value)}
          />
        </label>
        <div class="flex flex-col gap-1">
          <span class="text-sm font-medium">{t("library.metadata.tags")}</span>
          <TagInput tags={tags()} onChange={setTags} disabled={busy()} label={t("library.metadata.tags")} placeholder={t("library.metadata.tagsPlaceholder")} />
        </div>
        <Show when={error()}>{(e) => <ErrorPanel error={e()} context={t("library.metadata.context")} onDismiss={() => setError(null)} />}</Show>
        <div class="modal-action mt-0">
          <button type="button" class="btn" disabled={busy()} onClick={() => props.onClose()}>
            {t("common.cancel")}
          </button>
          <button type="submit" class="btn btn-primary" disabled={busy()}>
            <Show when={busy()}>
              <span class="loading loading-spinner loading-sm" />
            </Show>
            {t("common.save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

/** The window's width, followed while the component lives. */
function windowWidth() {
  const [width, setWidth] = createSignal(window.innerWidth);
  const onResize = () => setWidth(window.innerWidth);
  onMount(() => window.addEventListener("resize", onResize));
  onCleanup(() => window.removeEventListener("resize", onResize));
  return width;
}

export function MediaTab(props: { kind: AssetKind }): JSX.Element {
  const [typed, setTyped] = createSignal("");
  const [query, setQuery] = createSignal("");
  const [filter, setFilter] = createSignal<string[]>([]);
  const [tags, setTags] = createSignal<string[]>([]);
  const [allTags, setAllTags] = createSignal(false);
  const [everShown, setEverShown] = createSignal(false);
  const [adding, setAdding] = createSignal(false);
  const [editing, setEditing] = createSignal<Asset | null>(null);
  const [deleting, setDeleting] = createSignal<Asset | null>(null);
  const [unfinished, setUnfinished] = createSignal(unfinishedImports(props.kind));
  const dismissUnfinished = (id: string) => {
    forgetImport(id);
    setUnfinished(unfinishedImports(props.kind));
  };

  let quiet: ReturnType<typeof setTimeout> | undefined;
  const onSearch = (value: string) => {
    setTyped(value);
    clearTimeout(quiet);
    quiet = setTimeout(() => setQuery(value), SEARCH_QUIET_MS);
  };
  onCleanup(() => clearTimeout(quiet));

  const list = createPagedList<Asset>(
    (offset, limit) => invoke("list_assets_page", { kind: props.kind, offset, limit, query: query(), tags: filter() }),
    PAGE_SIZE,
    () => [query(), filter()],
  );
  createEffect(() => {
    if (list.items().length > 0) setEverShown(true);
  });

  let tagsAsked = 0;
  const loadTags = async () => {
    const mine = ++tagsAsked;
    try {
      const next = await invoke("asset_tags", { kind: props.kind });
      if (mine === tagsAsked) setTags(next);
    } catch {
      /* the chips only help filtering; the list shows its own failure */
    }
  };
  const refresh = () => {
    void list.refresh();
    void loadTags();
  };
  onMount(refresh);

  const filtering = () => query().trim() !== "" || filter().length > 0;
  const clear = () => {
    clearTimeout(quiet);
    setTyped("");
    setQuery("");
    setFilter([]);
  };
  const toggle = (tag: string) => setFilter((held) => toggleTag(held, tag));
  const shownTags = () => (allTags() ? tags() : tags().slice(0, TAGS_SHOWN));
  const hiddenTags = () => Math.max(0, tags().length - TAGS_SHOWN);

  const drawing = createProgressive(() => list.items().length, BLOCK);
  const blockCount = () => Math.ceil(drawing.drawn() / BLOCK);

  // The view in the list's own coordinates, followed on scroll a frame at a time.
  let listEl: HTMLDivElement | undefined;
  let scroller: Element | null = null;
  const [view, setView] = createSignal({ top: 0, bottom: window.innerHeight });
  let viewFrame = 0;
  const readView = () => {
    viewFrame = 0;
    if (!listEl) return;
    const area = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const top = listEl.getBoundingClientRect().top;
    setView({ top: area.top - top, bottom: area.bottom - top });
  };
  const followView = () => {
    if (!viewFrame) viewFrame = requestAnimationFrame(readView);
  };
  const heights: number[] = [];
  const [measuredCount, setMeasuredCount] = createSignal(0);
  const sizes =
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver((entries) => {
          let fresh = 0;
          for (const entry of entries) {
            const index = Number((entry.target as HTMLElement).dataset.block);
            if (heights[index] === undefined) fresh++;
            heights[index] = entry.borderBoxSize?.[0]?.blockSize ?? entry.contentRect.height;
          }
          if (fresh) setMeasuredCount((n) => n + fresh);
        });
  const measure = (el: HTMLElement) => {
    sizes?.observe(el);
    onCleanup(() => sizes?.unobserve(el));
  };
  // The list comes and goes with its items: its scroll area is found each time it is put in.
  const attachList = (el: HTMLDivElement) => {
    listEl = el;
    onMount(() => {
      scroller = scrollContainer(el);
      const target = scroller ?? window;
      target.addEventListener("scroll", followView, { passive: true });
      window.addEventListener("resize", followView);
      onCleanup(() => {
        target.removeEventListener("scroll", followView);
        window.removeEventListener("resize", followView);
      });
      readView();
    });
  };
  onCleanup(() => {
    cancelAnimationFrame(viewFrame);
    sizes?.disconnect();
  });
  // A new source starts from fresh heights.
  createEffect(
    on(
      () => [query(), filter()],
      () => {
        heights.length = 0;
        followView();
      },
      { defer: true },
    ),
  );
  const wanted = createMemo(
    () => {
      measuredCount();
      const { top, bottom } = view();
      const margin = (bottom - top) * KEEP_VIEWS;
      return blocksInView(heights, blockCount(), BLOCK_GAP_PX, top, bottom, margin, BLOCK_ESTIMATE_PX);
    },
    undefined,
    { equals: sameRange },
  );
  // The blocks in the page follow the wanted ones a block a frame.
  const [range, setRange] = createSignal<BlockRange>({ first: 0, end: 0 }, { equals: sameRange });
  /** Whether block `index` starts above the view's bottom: drawn whole at once, where the user looks. */
  const startsInView = (index: number) => spaceOf(heights, 0, index, BLOCK_GAP_PX, BLOCK_ESTIMATE_PX) < untrack(view).bottom;
  let stepFrame = 0;
  const step = () => {
    stepFrame = 0;
    const held = range();
    const next = stepToward(held, wanted());
    setRange(next);
    if (sameRange(next, wanted())) return;
    // A block put in out of view comes in two halves a frame apart; the next waits for its second half.
    const added = next.end > held.end ? next.end - 1 : next.first < held.first ? next.first : -1;
    const halves = added >= 0 && !startsInView(added);
    stepFrame = requestAnimationFrame(halves ? () => (stepFrame = requestAnimationFrame(step)) : step);
  };
  createEffect(
    on(wanted, () => {
      if (!stepFrame) stepFrame = requestAnimationFrame(step);
    }),
  );
  onCleanup(() => cancelAnimationFrame(stepFrame));
  const before = () => spaceOf(heights, 0, range().first, BLOCK_GAP_PX, BLOCK_ESTIMATE_PX);
  const after = () => spaceOf(heights, range().end, blockCount(), BLOCK_GAP_PX, BLOCK_ESTIMATE_PX);
  const blocks = createMemo(() => Array.from({ length: range().end - range().first }, (_, i) => range().first + i));
  const block = (index: number) => list.items().slice(index * BLOCK, (index + 1) * BLOCK);
  const width = windowWidth();
  const columns = createMemo(() => Array.from({ length: masonryColumns(width()) }, (_, i) => i));

  const card = (asset: Asset) => (
    <AssetCard asset={asset} kind={props.kind} filter={filter()} onTag={toggle} onEdit={() => setEditing(asset)} onDelete={() => setDeleting(asset)} />
  );

  return (
    <div class="flex flex-col gap-4" data-testid={`media-tab-${props.kind}`}>
      <div class="flex flex-wrap items-center gap-2">
        <Show when={everShown() || filtering()}>
          <label class="input min-w-56 flex-1">
            <svg viewBox="0 0 24 24" class="size-4 opacity-60" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
              <circle cx="11" cy="11" r="7" />
              <path d="m20 20-3.5-3.5" stroke-linecap="round" />
            </svg>
            <input type="search" value={typed()} placeholder={t("library.media.search")} aria-label={t("library.media.search")} onInput={(e) => onSearch(e.currentTarget.value)} />
          </label>
        </Show>
        <Show when={filtering()}>
          <button type="button" class="btn btn-ghost btn-sm" onClick={clear}>
            {t("library.media.clear")}
          </button>
        </Show>
        <button type="button" class="btn btn-primary btn-sm ms-auto" onClick={() => setAdding(true)}>
          <Icon name="upload" class="size-4" />
          {t(`library.media.add.${props.kind}`)}
        </button>
      </div>
      <For each={unfinished()}>
        {(entry) => (
          <div role="alert" class="alert alert-warning alert-soft" data-testid="import-unfinished">
            <span>{t("library.media.unfinished", { name: shownName(entry.name) })}</span>
            <button type="button" class="btn btn-sm" onClick={() => dismissUnfinished(entry.id)}>
              {t("common.dismiss")}
            </button>
          </div>
        )}
      </For>
      <Show when={tags().length > 0}>
        <div class="flex flex-wrap items-center gap-1" data-testid="tag-chips">
          <For each={shownTags()}>{(tag) => <TagChip tag={tag} active={filter().includes(tag)} onToggle={() => toggle(tag)} />}</For>
          <Show when={hiddenTags() > 0}>
            <button type="button" class="btn btn-link btn-xs" onClick={() => setAllTags((all) => !all)}>
              {allTags() ? t("library.media.tags.less") : t("library.media.tags.more", { count: hiddenTags() })}
            </button>
          </Show>
        </div>
      </Show>
      <Show
        when={list.items().length > 0}
        fallback={
          <Show when={!list.loading()} fallback={<p class="opacity-70">{t("common.loading")}</p>}>
            <Show
              when={!list.error()}
              fallback={<ErrorPanel error={list.error()!} context={t(`library.media.loadContext.${props.kind}`)} onRetry={refresh} />}
            >
              <Show
                when={!filtering()}
                fallback={
                  <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-8 text-center" data-testid="media-no-match">
                    <p class="opacity-80">{t(`library.media.noMatch.${props.kind}`)}</p>
                    <button type="button" class="btn btn-sm" onClick={clear}>
                      {t("library.media.clear")}
                    </button>
                  </div>
                }
              >
                <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-8 text-center" data-testid="media-empty">
                  <Icon name={props.kind === "image" ? "layers" : props.kind === "footage" ? "film" : "audio"} class="size-8 text-primary" />
                  <p class="opacity-80">{t(`library.media.empty.${props.kind}`)}</p>
                </div>
              </Show>
            </Show>
          </Show>
        }
      >
        <div
          ref={attachList}
          class="flex flex-col gap-3"
          style={{ "padding-top": `${before()}px`, "padding-bottom": `${after()}px` }}
          data-testid={props.kind === "image" ? "asset-masonry" : "asset-grid"}
        >
          <For each={blocks()}>
            {(index) => {
              const [whole, setWhole] = createSignal(startsInView(index));
              if (!whole()) {
                const frame = requestAnimationFrame(() => setWhole(true));
                onCleanup(() => cancelAnimationFrame(frame));
              }
              const items = () => (whole() ? block(index) : block(index).slice(0, BLOCK / 2));
              return (
              <Show
                when={props.kind === "image"}
                fallback={
                  <div ref={measure} data-block={index} class="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(15rem,1fr))]">
                    <For each={items()}>{card}</For>
                  </div>
                }
              >
                <div ref={measure} data-block={index} class="flex items-start gap-3">
                  <For each={columns()}>
                    {(column) => (
                      <div class="flex min-w-0 flex-1 flex-col gap-3">
                        <For each={toColumns(items(), columns().length)[column]}>{card}</For>
                      </div>
                    )}
                  </For>
                </div>
              </Show>
              );
            }}
          </For>
        </div>
      </Show>
      {/* The next page is asked for once the cards of the last one are drawn. */}
      <Show when={drawing.caughtUp()}>
        <PagedListFooter list={list} />
      </Show>
      <AddMediaDialog
        kind={props.kind}
        open={adding()}
        onClose={() => setAdding(false)}
        failureKey={`library.media.addFailed.${props.kind}`}
        errorContext={t(`library.media.addContext.${props.kind}`)}
        onImported={(asset) => {
          refresh();
          setEditing(asset);
        }}
      />
      <EditDialog asset={editing()} onClose={() => setEditing(null)} onSaved={refresh} />
      <ConfirmDialog
        open={deleting() !== null}
        title={t(`library.media.delete.title.${props.kind}`)}
        body={t("library.media.delete.body", { name: shownName(deleting()?.name) })}
        confirmLabel={t("common.delete")}
        failureKey="library.media.delete.failed"
        supportable={false}
        onConfirm={async () => {
          await invoke("delete_asset", { id: deleting()!.id });
          refresh();
        }}
        onClose={() => setDeleting(null)}
      />
    </div>
  );
}
