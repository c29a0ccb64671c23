import { afterEach, describe, expect, it, vi } from "vitest";
import { createMockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { refreshUnread, startUnreadCounter, unreadCount } from "./unread";

afterEach(() => vi.useRealTimers());

describe("unread-reply counter", () => {
  it("skips refreshes while hidden, refreshes on becoming visible, keeps the value on failure, runs once", async () => {
    vi.useFakeTimers();
    const bridge = createMockBridge();
    let answer: number | Error = 2;
    bridge.handle("support_unread_count", () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    setBridge(bridge);
    let state: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);

    const stop = startUnreadCounter();
    const second = startUnreadCounter();
    await vi.advanceTimersByTimeAsync(0);
    expect(unreadCount()).toBe(2);
    expect(bridge.calls).toHaveLength(1);

    state = "hidden";
    answer = 5;
    await vi.advanceTimersByTimeAsync(300_000);
    expect(unreadCount()).toBe(2);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(unreadCount()).toBe(5);

    answer = new Error("offline");
    await refreshUnread();
    expect(unreadCount()).toBe(5);
    second();
    stop();
    const calls = bridge.calls.length;
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.calls).toHaveLength(calls);
  });
});
