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

  // After a refresh the rows held stay on screen until the new first page
  // arrives and takes their place: no empty flash, no lost scroll position.
  // `reloading` is how many rows that first request asks for.
  let reloading: number | null = null;

  const loadMore = async () => {
    if (loading() || !hasMore()) return;
    const mine = generation;
    const limit = reloading ?? pageSize;
    const offset = reloading !== null ? 0 : items().length;
    setLoading(true);
    try {
      const page = await loader(offset, limit);
      if (mine !== generation) return;
      if (reloading !== null) setItems(page);
      else setItems((held) => [...held, ...page]);
      reloading = null;
      if (page.length < limit) setHasMore(false);
    } catch (err) {
      if (mine !== generation) return;
      // The rows held belong to the list before the refresh: they go with the failure.
      if (reloading !== null) setItems([]);
      reloading = null;
      setError(normaliseError(err, supportableError("errors.list.load")));
      setHasMore(false);
    } finally {
      if (mine === generation) {
        setLoading(false);
        if (hasMore()) recheck();
      }
    }
  };

  /**
   * Loads the list again from its start. The rows stay until the answer
   * arrives; `keepLength` asks for as many rows as are held (whole pages), so
   * that a list scrolled far down stays where it was.
   */
  const reload = (keepLength: boolean) => {
    generation++;
    const held = items().length;
    reloading = keepLength ? Math.max(pageSize, Math.ceil(held / pageSize) * pageSize) : pageSize;
    setHasMore(true);
    setError(null);
    setLoading(false);
    return loadMore();
  };
  const refresh = () => reload(true);

  const retry = () => {
    setError(null);
    setHasMore(true);
    return loadMore();
  };

  // Another source (a new search) starts again from its first page.
  if (sourceKey) createEffect(on(sourceKey, () => void reload(false), { defer: true }));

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
