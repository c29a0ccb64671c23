// A list loaded page by page as the user scrolls towards its end.
import { createEffect, createSignal, on, onCleanup, onMount, type Accessor } from "solid-js";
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

const LOOK_AHEAD = "600px";

/** The nearest ancestor that scrolls, or null for the window. */
export function scrollContainer(el: HTMLElement): Element | null {
  for (let node = el.parentElement; node; node = node.parentElement) {
    if (/^(auto|scroll|overlay)$/.test(getComputedStyle(node).overflowY)) return node;
  }
  return null;
}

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

  // Asks to look at the sentinel again once a page has arrived.
  let recheck = () => {};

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
      if (mine === generation) {
        setLoading(false);
        if (hasMore()) recheck();
      }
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

  // The sentinel is watched against the area that scrolls (the window's own
  // viewport would clip it there and lose the look-ahead). An observer speaks
  // only when the sentinel crosses in or out, so after each page it is asked
  // afresh: a page that leaves the end in view loads the next one.
  const sentinel = (el: HTMLElement) => {
    if (typeof IntersectionObserver === "undefined") return;
    onMount(() => {
      const observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) void loadMore();
        },
        { root: scrollContainer(el), rootMargin: LOOK_AHEAD },
      );
      observer.observe(el);
      recheck = () => {
        observer.unobserve(el);
        observer.observe(el);
      };
      onCleanup(() => {
        recheck = () => {};
        observer.disconnect();
      });
    });
  };

  return { items, loading, hasMore, error, loadMore, refresh, retry, sentinel };
}
