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

export interface Bridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  fileSrc(path: string): string;
}
