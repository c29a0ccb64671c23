// The bridge over the loopback server: commands are POSTs to /ipc/<name>,
// events arrive on one shared Server-Sent Events stream, files come from /file.
import { checkConnection, connectionState, noteAnswered, noteRefused, noteUnreachable, setProbe } from "./connection";
import type { Bridge, EventHandler, KeptStorage, Unlisten } from "./types";

const RECONNECT_MS = 2000;

// The session cookie reaches every server on this computer, so the backend
// also wants a secret that only this page holds: the launch address redirects
// to "#session=<secret>" (a fragment is never sent anywhere), and the page
// keeps it for its tab. Commands send it in a header; the event stream and
// media elements, which cannot send headers, in the query.
export const SECRET_HEADER = "X-Brolvek-Secret";
export const SECRET_STORAGE_KEY = "brolvek-session";
const LAUNCH_FRAGMENT = /^#session=([0-9a-f]+)$/;

/** Takes the secret from the launch redirect's fragment and clears the fragment from the address. */
export function adoptLaunchSecret(): void {
  const match = LAUNCH_FRAGMENT.exec(window.location.hash);
  if (!match) return;
  try {
    window.sessionStorage.setItem(SECRET_STORAGE_KEY, match[1]!);
  } catch {
    // Without storage the secret lives in the address only; keep it there.
    return;
  }
  window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
}

export function pageSecret(): string {
  try {
    const stored = window.sessionStorage.getItem(SECRET_STORAGE_KEY);
    if (stored) return stored;
  } catch {
    // storage refused: fall back to the address
  }
  return LAUNCH_FRAGMENT.exec(window.location.hash)?.[1] ?? "";
}

/** The rejection value of a failed command: the parsed body, or its raw text when it is not JSON. */
async function failureBody(response: Response): Promise<unknown> {
  const text = await response.text().catch(() => "");
  try {
    return JSON.parse(text);
  } catch {
    return text || `${response.status} ${response.statusText}`.trim();
  }
}

/** Bodies up to this size may outlive the page (a draft saved as the window closes). */
const KEEPALIVE_LIMIT = 60_000;

// Set as the page goes away. Only then are commands sent to outlive it: the
// browser gives such requests a small shared budget, too small for everyday use.
let leaving = false;
if (typeof window !== "undefined") {
  for (const event of ["beforeunload", "pagehide"]) window.addEventListener(event, () => (leaving = true));
  window.addEventListener("pageshow", () => (leaving = false));
}

/**
 * A request of the page, noting whether the backend answered it: no answer
 * means it is down, a refusal (403) that the page's session has ended.
 */
async function send(path: string, init: RequestInit): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(path, { ...init, credentials: "same-origin" });
  } catch (unreachable) {
    if (!leaving) noteUnreachable();
    throw unreachable;
  }
  if (response.status === 403) noteRefused();
  else noteAnswered();
  if (!response.ok) throw await failureBody(response);
  return response;
}

/** Posts JSON as the page; a failed answer becomes the rejection. */
function post(path: string, body: string): Promise<Response> {
  return send(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", [SECRET_HEADER]: pageSecret() },
    body,
    keepalive: leaving && body.length < KEEPALIVE_LIMIT,
  });
}

export async function invokeHttp<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const response = await post(`/ipc/${encodeURIComponent(name)}`, JSON.stringify(args));
  const text = await response.text();
  return (text === "" ? null : JSON.parse(text)) as T;
}

/** One EventSource for the whole page, shared by every subscription. */
export function createEventHub(url = () => `/events?secret=${encodeURIComponent(pageSecret())}`) {
  const handlers = new Map<string, Set<EventHandler>>();
  let source: EventSource | null = null;
  let waiting: Array<() => void> = [];
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined;

  const settleWaiting = () => {
    const pending = waiting;
    waiting = [];
    pending.forEach((resolve) => resolve());
  };

  const dispatch = (data: string) => {
    let message: { event?: unknown; payload?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message?.event !== "string") return;
    for (const handler of [...(handlers.get(message.event) ?? [])]) {
      try {
        handler(message.payload);
      } catch (err) {
        console.error(`[bridge] handler of ${message.event} failed`, err);
      }
    }
  };

  const open = () => {
    if (source && source.readyState !== EventSource.CLOSED) return;
    clearTimeout(reconnectTimer);
    source = new EventSource(url());
    source.onopen = settleWaiting;
    source.onmessage = (e: MessageEvent<string>) => dispatch(e.data);
    source.onerror = () => {
      // Subscriptions never hang on a broken stream; the browser retries on
      // its own unless the server refused the stream, then we retry ourselves,
      // unless the page's session has ended. A broken stream may mean the
      // backend is gone: ask.
      settleWaiting();
      checkConnection();
      if (source?.readyState === EventSource.CLOSED && handlers.size > 0 && connectionState() !== "ended") {
        reconnectTimer = setTimeout(open, RECONNECT_MS);
      }
    };
  };

  const listen = <T>(event: string, handler: EventHandler<T>): Promise<Unlisten> => {
    const set = handlers.get(event) ?? new Set<EventHandler>();
    set.add(handler as EventHandler);
    handlers.set(event, set);
    const unlisten: Unlisten = () => {
      const current = handlers.get(event);
      current?.delete(handler as EventHandler);
      if (current && current.size === 0) handlers.delete(event);
    };
    open();
    if (source?.readyState === EventSource.OPEN) return Promise.resolve(unlisten);
    return new Promise((resolve) => waiting.push(() => resolve(unlisten)));
  };

  const close = () => {
    clearTimeout(reconnectTimer);
    source?.close();
    source = null;
    handlers.clear();
    settleWaiting();
  };

  return { listen, close };
}

export function fileSrcHttp(path: string): string {
  return `/file?path=${encodeURIComponent(path)}&secret=${encodeURIComponent(pageSecret())}`;
}

const STORAGE_PATH = "/storage";

async function keptStorageHttp(): Promise<KeptStorage> {
  const response = await send(STORAGE_PATH, { headers: { [SECRET_HEADER]: pageSecret() } });
  return (await response.json()) as KeptStorage;
}

async function keepStorageHttp(change: Record<string, string | null>): Promise<number> {
  const response = await post(STORAGE_PATH, JSON.stringify(change));
  return ((await response.json()) as { revision: number }).revision;
}

export function createHttpBridge(): Bridge {
  adoptLaunchSecret();
  setProbe(() => invokeHttp("get_ui_locale"));
  const hub = createEventHub();
  return { invoke: invokeHttp, listen: hub.listen, fileSrc: fileSrcHttp, keptStorage: keptStorageHttp, keepStorage: keepStorageHttp };
}
