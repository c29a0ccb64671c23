// The contract between the interface and the backend: named commands with one
// JSON object of arguments, named events with a JSON payload, and addresses for
// local files.

/** Every failure shown to the user has this shape; the backend sends it already translated. */
export interface ErrorPayload {
  message: string;
  support: boolean;
}

export type EventHandler<T = unknown> = (payload: T) => void;

/** Sent by the backend when the page missed events it no longer keeps: the page reloads its state. */
export const RESYNC_EVENT = "resync";
export type Unlisten = () => void;

/**
 * The events whose payloads are not described records (the window's drags,
 * the resync, and two small notes); every other event is typed by its record.
 */
export type UntypedEvent =
  | typeof RESYNC_EVENT
  | "preview://ready"
  | "library://import"
  | "window://drag-enter"
  | "window://drag-leave"
  | "window://drag-drop";

/**
 * The choices the page keeps in its web storage, kept again by the backend:
 * the page's storage belongs to its origin, which carries the server's port.
 * A value of null is a key the page removed; each change is one revision on.
 */
export interface KeptStorage {
  revision: number;
  values: Record<string, string | null>;
}

export interface Bridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  fileSrc(path: string): string;
  keptStorage(): Promise<KeptStorage>;
  /** Lays the changed keys over what is kept; the new revision. */
  keepStorage(change: Record<string, string | null>): Promise<number>;
}
