// Choosing library footage or an image for a window: the library's items of
// that kind, searched and filtered by tag, with an upload through the
// add-media dialog. A pick is read (its pixel size) before it is handed on.
import { createEffect, createResource, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { fileSrc, invoke } from "../../bridge";
import { ErrorPanel } from "../../components/ErrorPanel";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { Rich } from "../../i18n/Rich";
import { plainError, type ErrorPayload } from "../../lib/errors";
import { AddMediaDialog } from "../../library/AddMediaDialog";
import { PAGE_SIZE, SEARCH_QUIET_MS, type Asset } from "../../library/media";
import { createPagedList } from "../../shared/pagedList";
import { PagedListFooter } from "../../shared/PagedListFooter";
import { VideoStill } from "../../shared/VideoStill";
import { readMediaSize } from "./pickedMedia";

const TAGS_SHOWN = 12;
/** The spinner shows only when loading lasts. */
const SPINNER_AFTER_MS = 320;

export interface PickedBroll {
  asset: Asset;
  media: "footage" | "image";
  dims: { w: number; h: number };
}

export function BrollPicker(props: { kind: "footage" | "image" | null; onClose: () => void; onPicked: (picked: PickedBroll) => void }): JSX.Element {
  const kind = () => props.kind ?? "footage";
  const [typed, setTyped] = createSignal("");
  const [query, setQuery] = createSignal("");
  const [tags, setTags] = createSignal<string[]>([]);
  const [expanded, setExpanded] = createSignal(false);
  const [picking, setPicking] = createSignal<string | null>(null);
  const [pickError, setPickError] = createSignal<ErrorPayload | null>(null);
  const [uploading, setUploading] = createSignal(false);
  const [slow, setSlow] = createSignal(false);
  const [everListed, setEverListed] = createSignal(false);

  createEffect(
    on(
      () => props.kind,
      (k) => {
        setTyped("");
        setQuery("");
        setTags([]);
        setExpanded(false);
        setPickError(null);
        setPicking(null);
        setEverListed(false);
        if (k) void list.refresh();
      },
      { defer: true },
    ),
  );
  createEffect(() => {
    const text = typed();
    const timer = setTimeout(() => setQuery(text.trim()), SEARCH_QUIET_MS);
    onCleanup(() => clearTimeout(timer));
  });

  const [allTags, { refetch: refetchTags }] = createResource(
    () => props.kind,
    (k) => invoke("asset_tags", { kind: k }).catch(() => [] as string[]),
  );
  const list = createPagedList<Asset>(
    (offset, limit) => invoke("list_assets_page", { kind: kind(), offset, limit, query: query(), tags: tags() }),
    PAGE_SIZE,
    () => (props.kind ? `${props.kind}|${query()}|${tags().join(",")}` : null),
  );
  createEffect(() => {
    if (list.items().length > 0) setEverListed(true);
  });
  createEffect(() => {
    if (!list.loading()) return setSlow(false);
    const timer = setTimeout(() => setSlow(true), SPINNER_AFTER_MS);
    onCleanup(() => clearTimeout(timer));
  });

  const filtered = () => query() !== "" || tags().length > 0;
  const clear = () => {
    setTyped("");
    setQuery("");
    setTags([]);
  };
  const shownTags = () => (expanded() ? allTags() ?? [] : (allTags() ?? []).slice(0, TAGS_SHOWN));
  const hiddenTags = () => Math.max(0, (allTags() ?? []).length - TAGS_SHOWN);

  const pick = async (asset: Asset) => {
    if (picking()) return;
    const media = kind();
    setPicking(asset.id);
    setPickError(null);
    const dims = await readMediaSize(media, asset.path);
    setPicking(null);
    if (!props.kind) return;
    if (!dims) {
      setPickError(plainError("editorWorkspace.brollPicker.openError"));
      return;
    }
    props.onPicked({ asset, media, dims });
  };

  return (
    <>
      {/* The picker steps aside while its upload dialog is open: that close is no
          leaving, or the upload would lose the kind it adds and the picker to come back to. */}
      <Modal open={props.kind !== null && !uploading()} onClose={() => !uploading() && props.onClose()} boxClass="max-w-3xl">
        <div data-testid="broll-picker">
          <h3 class="text-lg font-semibold">{t(`editorWorkspace.brollPicker.title.${kind()}`)}</h3>
          <p class="text-sm opacity-75">{t(`editorWorkspace.brollPicker.description.${kind()}`)}</p>
          <div class="mt-3 flex flex-wrap items-center gap-2">
            <Show when={everListed() || filtered()}>
              <input
                class="input input-sm min-w-48 flex-1"
                type="search"
                value={typed()}
                placeholder={t("editorWorkspace.brollPicker.searchPlaceholder")}
                aria-label={t("editorWorkspace.brollPicker.searchPlaceholder")}
                onInput={(e) => setTyped(e.currentTarget.value)}
              />
            </Show>
            <button type="button" class="btn btn-primary btn-sm ms-auto" onClick={() => setUploading(true)} data-testid="broll-upload">
              {t("editorWorkspace.brollPicker.upload")}
            </button>
          </div>
          <div class="mt-2 flex flex-wrap gap-1">
            <For each={shownTags()}>
              {(tag) => (
                <button
                  type="button"
                  class="badge cursor-pointer"
                  classList={{ "badge-primary": tags().includes(tag) }}
                  aria-pressed={tags().includes(tag)}
                  onClick={() => setTags((held) => (held.includes(tag) ? held.filter((x) => x !== tag) : [...held, tag]))}
                >
                  {tag}
                </button>
              )}
            </For>
            <Show when={hiddenTags() > 0}>
              <button type="button" class="badge badge-ghost cursor-pointer" onClick={() => setExpanded(!expanded())}>
                {expanded() ? t("editorWorkspace.brollPicker.tags.showLess") : t("editorWorkspace.brollPicker.tags.more", { count: hiddenTags() })}
              </button>
            </Show>
            <Show when={filtered()}>
              <button type="button" class="btn btn-ghost btn-xs" onClick={clear}>
                {t("editorWorkspace.brollPicker.clear")}
              </button>
            </Show>
          </div>
          <Show when={pickError()}>
            {(e) => <ErrorPanel error={e()} context={t("editorWorkspace.brollPicker.pickErrorContext")} onDismiss={() => setPickError(null)} hideSupport class="mt-2" />}
          </Show>
          <div class="mt-3 max-h-[50vh] overflow-y-auto">
            <Show
              when={list.items().length > 0}
              fallback={
                <Show when={!list.loading()} fallback={<Show when={slow()}><span class="loading loading-spinner" /></Show>}>
                  <Show when={list.error()} fallback={
                    <Show when={filtered()} fallback={<p class="opacity-70" data-testid="broll-empty">{t(`editorWorkspace.brollPicker.empty.${kind()}`)}</p>}>
                      <p class="text-sm">
                        <Rich key="editorWorkspace.brollPicker.noMatches" tags={{ clear: (c) => <button type="button" class="link" onClick={clear}>{c}</button> }} />
                      </p>
                    </Show>
                  }>
                    {(e) => <ErrorPanel error={e()} context={t("editorWorkspace.brollPicker.loadErrorContext")} onRetry={() => void list.retry()} />}
                  </Show>
                </Show>
              }
            >
              <div class="grid grid-cols-3 gap-2 sm:grid-cols-4">
                <For each={list.items()}>
                  {(asset) => (
                    <button
                      type="button"
                      class="relative rounded-box border-2 border-transparent p-1 text-start text-xs hover:border-primary"
                      disabled={picking() !== null}
                      onClick={() => void pick(asset)}
                      data-testid="broll-item"
                    >
                      <Show when={kind() === "image"} fallback={<VideoStill class="aspect-video w-full rounded bg-base-300 object-cover" src={fileSrc(asset.path)} startSecs={0.1} />}>
                        <img class="aspect-video w-full rounded bg-base-300 object-cover" src={fileSrc(asset.path)} alt="" loading="lazy" />
                      </Show>
                      <span class="mt-1 block truncate">{asset.name}</span>
                      <Show when={picking() === asset.id}>
                        <span class="loading loading-spinner loading-sm absolute right-2 top-2" />
                      </Show>
                    </button>
                  )}
                </For>
              </div>
              <PagedListFooter list={list} />
            </Show>
          </div>
          <div class="modal-action">
            <button type="button" class="btn btn-ghost btn-sm" onClick={props.onClose}>
              {t("common.cancel")}
            </button>
          </div>
        </div>
      </Modal>
      <AddMediaDialog
        kind={kind()}
        open={uploading()}
        onClose={() => setUploading(false)}
        onImported={() => {
          void list.refresh();
          void refetchTags();
        }}
        failureKey={`editorWorkspace.brollPicker.addError.${kind()}`}
        errorContext={t("editorWorkspace.brollPicker.pickErrorContext")}
      />
    </>
  );
}
