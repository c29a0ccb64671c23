// Whether the backend still answers this page. "open" while it does; "lost"
// while nothing answers (the application stopped or is starting again), when
// the page keeps asking; "ended" once an answer refuses the page's session:
// every start of the application gives out a new one, so a page of an earlier
// start can only be opened again from the new start's address. The desktop
// window of a new start opens on that address by itself.
import { createSignal } from "solid-js";

export type ConnectionState = "open" | "lost" | "ended";

/** How often a lost page asks again. */
export const RETRY_MS = 2000;

const [state, setState] = createSignal<ConnectionState>("open");
export const connectionState = state;

type Probe = () => Promise<unknown>;
let probe: Probe | null = null;
let retryTimer: ReturnType<typeof setTimeout> | undefined;

/** The request that asks whether the backend answers again (a cheap command). */
export function setProbe(next: Probe): void {
  probe = next;
}

function scheduleRetry(): void {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => void probe?.().catch(() => {}), RETRY_MS);
}

/** No answer came: the request could not reach the backend. */
export function noteUnreachable(): void {
  if (state() === "ended") return;
  setState("lost");
  scheduleRetry();
}

/** The backend refused the page's session. */
export function noteRefused(): void {
  clearTimeout(retryTimer);
  setState("ended");
}

/** The backend answered within the page's session. */
export function noteAnswered(): void {
  if (state() !== "lost") return;
  clearTimeout(retryTimer);
  setState("open");
}

/** Asks at once whether the backend still answers (the event stream broke). */
export function checkConnection(): void {
  if (state() === "open") void probe?.().catch(() => {});
}

/** For tests: back to a fresh page's state. */
export function resetConnection(): void {
  clearTimeout(retryTimer);
  setState("open");
}
