// The number of support conversations with an unread reply, for the whole page.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";

const REFRESH_MS = 300_000;

const [unreadCount, setUnreadCount] = createSignal(0);
export { unreadCount };

let stopCurrent: (() => void) | null = null;

/** Asks at once, without the visibility test (after a conversation is read). */
export async function refreshUnread(): Promise<void> {
  try {
    const count = await invoke("support_unread_count");
    if (typeof count === "number" && Number.isFinite(count)) setUnreadCount(count);
  } catch {
    /* background refresh: keep the old value */
  }
}

function refreshIfVisible() {
  if (document.visibilityState === "hidden") return;
  void refreshUnread();
}

/** Started by the sidebar; returns the stop action for its cleanup. */
export function startUnreadCounter(): () => void {
  if (stopCurrent) return () => {};
  const onVisibility = () => refreshIfVisible();
  document.addEventListener("visibilitychange", onVisibility);
  const timer = setInterval(refreshIfVisible, REFRESH_MS);
  refreshIfVisible();
  const stop = () => {
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onVisibility);
    stopCurrent = null;
  };
  stopCurrent = stop;
  return stop;
}
