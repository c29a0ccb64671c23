// Every transcript the application holds, searched and loaded page by page:
// the search applies once typing pauses, the count follows the search, and
// an empty list says whether nothing is there or nothing matches.
import { createSignal, For, onCleanup, Show, type JSX } from "solid-js";
import { invoke } from "../bridge";
import { ErrorPanel } from "../components/ErrorPanel";
import { Icon } from "../components/Icon";
import { formatNumber, t } from "../i18n";
import { createPagedList, type PagedList } from "../shared/pagedList";
import { PagedListFooter } from "../shared/PagedListFooter";
import type { TranscriptListRow } from "./records";
import { TranscriptRow } from "./TranscriptRow";

const PAGE_SIZE = 24;
const SEARCH_QUIET_MS = 250;

export interface TranscriptListState {
  list: PagedList<TranscriptListRow>;
  search: () => string;
  query: () => string | null;
  count: () => number | null;
  onSearch: (text: string) => void;
  clearSearch: () => void;
  /** Loads the first page and the count again (a run ended, a row went). */
  refresh: () => void;
  /** The first page and the count, when the page opens. */
  start: () => void;
}

export function createTranscriptList(): TranscriptListState {
  const [search, setSearch] = createSignal("");
  const [query, setQuery] = createSignal<string | null>(null);
  const [count, setCount] = createSignal<number | null>(null);

  const list = createPagedList<TranscriptListRow>(
    (offset, limit) => invoke("list_transcripts", { offset, limit, query: query() }),
    PAGE_SIZE,
    query,
  );
  let countGeneration = 0;
  const loadCount = () => {
    const mine = ++countGeneration;
    invoke("count_transcripts", { query: query() })
      .then((n) => {
        if (mine === countGeneration) setCount(n);
      })
      .catch(() => {});
  };

  // The search applies once typing pauses.
  let searchTimer: ReturnType<typeof setTimeout> | undefined;
  const applySearch = (text: string) => {
    const trimmed = text.trim();
    const next = trimmed === "" ? null : trimmed;
    if (next !== query()) {
      setQuery(next);
      loadCount();
    }
  };
  const onSearch = (text: string) => {
    setSearch(text);
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => applySearch(text), SEARCH_QUIET_MS);
  };
  const clearSearch = () => {
    clearTimeout(searchTimer);
    setSearch("");
    applySearch("");
  };
  onCleanup(() => clearTimeout(searchTimer));

  return {
    list,
    search,
    query,
    count,
    onSearch,
    clearSearch,
    refresh: () => {
      void list.refresh();
      loadCount();
    },
    start: () => {
      loadCount();
      void list.loadMore();
    },
  };
}

export function TranscriptList(props: {
  state: TranscriptListState;
  live: (row: TranscriptListRow) => boolean;
  interrupted: (row: TranscriptListRow) => boolean;
  onRetry: (row: TranscriptListRow) => void;
  onDelete: (row: TranscriptListRow) => void;
}): JSX.Element {
  const s = props.state;
  const list = s.list;

  const empty = () => (
    <Show when={!list.loading()} fallback={<p class="opacity-70">{t("transcripts.list.loading")}</p>}>
      <Show
        when={list.error()}
        fallback={
          <Show
            when={s.query()}
            fallback={
              <div class="flex flex-col items-center gap-2 rounded-box bg-base-200 p-8 text-center" data-testid="transcripts-empty">
                <Icon name="document" class="size-9 text-primary" />
                <p class="font-semibold">{t("transcripts.list.empty.title")}</p>
                <p class="text-sm opacity-75">{t("transcripts.list.empty.body")}</p>
              </div>
            }
          >
            {(q) => (
              <div class="flex flex-col items-center gap-3 rounded-box bg-base-200 p-8 text-center" data-testid="transcripts-no-match">
                <p class="font-semibold">{t("transcripts.list.noMatch.title", { query: q() })}</p>
                <button type="button" class="btn btn-sm" onClick={s.clearSearch}>
                  {t("transcripts.list.noMatch.clear")}
                </button>
              </div>
            )}
          </Show>
        }
      >
        {(e) => <ErrorPanel error={e()} context={t("transcripts.list.loadErrorContext")} onRetry={() => void list.retry()} />}
      </Show>
    </Show>
  );

  return (
    <section class="flex flex-col gap-3" data-tour="transcripts-list">
      <div class="flex flex-wrap items-end justify-between gap-3">
        <h3 class="flex items-baseline gap-2 text-lg font-semibold">
          {t("transcripts.list.title")}
          <Show when={s.count() !== null}>
            <span class="badge badge-sm badge-ghost tabular-nums" data-testid="transcript-count">{formatNumber(s.count()!)}</span>
          </Show>
        </h3>
        <label class="input input-sm w-full sm:w-64">
          <Icon name="search" class="size-4 opacity-60" />
          <input
            type="search"
            class="grow"
            placeholder={t("transcripts.list.search")}
            aria-label={t("transcripts.list.search")}
            value={s.search()}
            data-testid="transcript-search"
            onInput={(e) => s.onSearch(e.currentTarget.value)}
          />
        </label>
      </div>
      <Show when={list.items().length > 0} fallback={empty()}>
        <ul class="flex flex-col gap-2" data-testid="transcript-list">
          <For each={list.items()}>
            {(row) => <TranscriptRow row={row} live={props.live(row)} interrupted={props.interrupted(row)} onRetry={() => props.onRetry(row)} onDelete={() => props.onDelete(row)} />}
          </For>
        </ul>
      </Show>
      <PagedListFooter list={list} />
    </section>
  );
}
