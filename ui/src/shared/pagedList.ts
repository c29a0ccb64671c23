// A list loaded page by page as the user scrolls towards its end.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import { normaliseError, supportableError, type ErrorPayload } from "../lib/errors";

export type PageLoader<T> = (offset: number, limit: number) => Promise<T[]>;

export interface PagedList<T> {
  items: Accessor<T[]>;
  loading: Accessor<boolean>;
  hasMore: Accessor<boolean>;
  error: Accessor<ErrorPayload | null>;
  loadMore: () => Promise<void>;
  refresh: () => Promise<void>;
  retry: () => Promise<void>;
  /** Place below the items; reaching it loads the next page. */
  sentinel: (el: HTMLElement) => void;
}

const VIEWPORT_MARGIN = "600px";

export function createPagedList<T>(
  loader: PageLoader<T>,
  pageSize: number,
  sourceKey?: Accessor<unknown>,
): PagedList<T> {
  const [items, setItems] = createSignal<T[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [hasMore, setHasMore] = createSignal(true);
  const [error, setError] = createSignal<ErrorPayload | null>(null);
  let generation = 0;

  const loadMore = async () => {
    if (loading() || !hasMore()) return;
    const mine = generation;
    setLoading(true);
    try {
      const page = await loader(items().length, pageSize);
      if (mine !== generation) return;
      setItems((held) => [...held, ...page]);
      if (page.length < pageSize) setHasMore(false);
    } catch (err) {
      if (mine !== generation) return;
      setError(normaliseError(err, supportableError("errors.list.load")));
      setHasMore(false);
    } finally {
      if (mine === generation) setLoading(false);
    }
  };

  const refresh = () => {
    generation++;
    setItems([]);
    setHasMore(true);
    setError(null);
    setLoading(false);
    return loadMore();
  };

  const retry = () => {
    setError(null);
    setHasMore(true);
    return loadMore();
  };

  if (sourceKey) createEffect(on(sourceKey, () => void refresh(), { defer: true }));

  const sentinel = (el: HTMLElement) => {
    if (typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void loadMore();
      },
      { rootMargin: VIEWPORT_MARGIN },
    );
    observer.observe(el);
    onCleanup(() => observer.disconnect());
  };

  return { items, loading, hasMore, error, loadMore, refresh, retry, sentinel };
}
