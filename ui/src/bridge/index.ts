// The interface's one way to reach the backend. Tests swap in the mock bridge.
import { onCleanup } from "solid-js";
import { createHttpBridge } from "./http";
import type { CommandName } from "./commandNames";
import type { Bridge, EventHandler, KeptStorage, Unlisten } from "./types";

export type { Bridge, ErrorPayload, EventHandler, KeptStorage, Unlisten } from "./types";
export type { CommandName } from "./commandNames";
export { RESYNC_EVENT } from "./types";

let current: Bridge | null = null;

function bridge(): Bridge {
  current ??= createHttpBridge();
  return current;
}

export function setBridge(next: Bridge): void {
  current = next;
}

export function invoke<T = unknown>(name: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(name, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  return bridge().listen<T>(event, handler);
}

export function fileSrc(path: string): string {
  return bridge().fileSrc(path);
}

export function keptStorage(): Promise<KeptStorage> {
  return bridge().keptStorage();
}

export function keepStorage(change: Record<string, string | null>): Promise<number> {
  return bridge().keepStorage(change);
}

/**
 * Subscribes for the life of the calling component. A subscription that
 * completes after the component is gone is released at once.
 */
export function useEvent<T>(event: string, handler: EventHandler<T>): void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(event, handler)
    .then((stop) => {
      if (disposed) stop();
      else unlisten = stop;
    })
    .catch(() => {});
  onCleanup(() => {
    disposed = true;
    unlisten?.();
  });
}
