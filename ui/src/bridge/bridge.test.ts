import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { adoptLaunchSecret, createEventHub, fileSrcHttp, invokeHttp, SECRET_STORAGE_KEY } from "./http";
import { createMockBridge } from "./mock";
import { setBridge, useEvent } from "./index";
import { connectionState, resetConnection, RETRY_MS, setProbe } from "./connection";

class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static last: FakeEventSource | null = null;
  readyState = FakeEventSource.CONNECTING;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  open() {
    this.readyState = FakeEventSource.OPEN;
    this.onopen?.();
  }
  send(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
  close() {
    this.readyState = FakeEventSource.CLOSED;
  }
}

beforeEach(() => {
  sessionStorage.setItem(SECRET_STORAGE_KEY, "5ec7e7");
});

afterEach(() => {
  vi.unstubAllGlobals();
  sessionStorage.clear();
});

describe("the page secret", () => {
  it("is taken from the launch redirect's fragment, which then leaves the address", () => {
    sessionStorage.clear();
    history.replaceState(null, "", "/videos?x=1#session=abc123");
    adoptLaunchSecret();
    expect(sessionStorage.getItem(SECRET_STORAGE_KEY)).toBe("abc123");
    expect(location.pathname + location.search + location.hash).toBe("/videos?x=1");
    // Any other fragment is left alone and keeps the stored secret.
    history.replaceState(null, "", "/videos#session=zz");
    adoptLaunchSecret();
    expect(sessionStorage.getItem(SECRET_STORAGE_KEY)).toBe("abc123");
    expect(location.hash).toBe("#session=zz");
    history.replaceState(null, "", "/");
  });

  it("goes with commands in a header, and with the event stream and files in the query", async () => {
    const fetchMock = vi.fn(async () => new Response("true"));
    vi.stubGlobal("fetch", fetchMock);
    await invokeHttp("check_online");
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(new Headers(init.headers).get("X-Brolvek-Secret")).toBe("5ec7e7");
    vi.stubGlobal("EventSource", FakeEventSource);
    const hub = createEventHub();
    void hub.listen("x", () => {});
    expect(FakeEventSource.last!.url).toBe("/events?secret=5ec7e7");
    hub.close();
    expect(fileSrcHttp("/a.mp4")).toBe("/file?path=%2Fa.mp4&secret=5ec7e7");
  });
});

describe("invoke over HTTP", () => {
  it.each([
    ["a result", 200, '{"id":7}', { ok: { id: 7 } }],
    ["null", 200, "null", { ok: null }],
    ["an error payload", 500, '{"message":"Nope","support":true}', { err: { message: "Nope", support: true } }],
    ["a framework string", 400, '"command nope not found"', { err: "command nope not found" }],
    ["a body that is not JSON", 404, "Not Found", { err: "Not Found" }],
  ])("answers %s", async (_label, status, body, expected) => {
    const fetchMock = vi.fn(async () => new Response(body, { status }));
    vi.stubGlobal("fetch", fetchMock);
    const outcome = await invokeHttp("get thing", { a: 1 }).then(
      (ok) => ({ ok }),
      (err) => ({ err }),
    );
    expect(outcome).toEqual(expected);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/ipc/get%20thing");
    expect(init.method).toBe("POST");
    expect(init.body).toBe('{"a":1}');
    expect(init.credentials).toBe("same-origin");
  });

  it("sends {} when there are no arguments", async () => {
    const fetchMock = vi.fn(async () => new Response("true"));
    vi.stubGlobal("fetch", fetchMock);
    await invokeHttp("check_online");
    expect((fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body).toBe("{}");
  });
});

describe("events over one shared stream", () => {
  it("dispatches by name, waits for the stream to open, and unlistens", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const hub = createEventHub();
    const got: unknown[] = [];
    const other: unknown[] = [];
    const pending = hub.listen("pipeline://progress", (p) => got.push(p));
    const source = FakeEventSource.last!;
    let settled = false;
    pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    source.open();
    const unlisten = await pending;
    await hub.listen("export://progress", (p) => other.push(p));
    expect(FakeEventSource.last).toBe(source);

    source.send({ event: "pipeline://progress", payload: { stage: "peaks" } });
    source.send({ event: "export://progress", payload: 1 });
    source.send("not json");
    unlisten();
    source.send({ event: "pipeline://progress", payload: { stage: "render" } });
    expect(got).toEqual([{ stage: "peaks" }]);
    expect(other).toEqual([1]);
    hub.close();
  });

  it("does not hang a subscription when the stream fails", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const hub = createEventHub();
    const pending = hub.listen("x", () => {});
    FakeEventSource.last!.close();
    FakeEventSource.last!.onerror?.();
    await expect(pending).resolves.toBeTypeOf("function");
    hub.close();
  });
});

describe("useEvent", () => {
  it("releases a subscription that completes after its component is gone", async () => {
    const mock = createMockBridge();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const listen = mock.listen.bind(mock);
    mock.listen = async (event, handler) => {
      await gate;
      return listen(event, handler);
    };
    setBridge(mock);
    const dispose = createRoot((d) => {
      useEvent("preview://ready", () => {});
      return d;
    });
    dispose();
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(mock.listenerCount("preview://ready")).toBe(0);
  });
});

it("addresses local files through /file", () => {
  expect(fileSrcHttp("/home/u/my clip#1.mp4")).toBe("/file?path=%2Fhome%2Fu%2Fmy%20clip%231.mp4&secret=5ec7e7");
});

describe("the connection to the backend", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetConnection();
  });
  afterEach(() => {
    vi.useRealTimers();
    resetConnection();
  });

  it("is lost while nothing answers, asked again until it answers, and ended by a refused session", async () => {
    let answer: "none" | "ok" | "refused" = "none";
    const asked: string[] = [];
    vi.stubGlobal("fetch", async (path: string) => {
      asked.push(path);
      if (answer === "none") throw new TypeError("Failed to fetch");
      return answer === "ok" ? new Response('"en"', { status: 200 }) : new Response("forbidden", { status: 403 });
    });
    setProbe(() => invokeHttp("get_ui_locale"));
    await expect(invokeHttp("list_videos")).rejects.toThrow("Failed to fetch");
    expect(connectionState()).toBe("lost");
    // It asks again on its own while nothing answers.
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(asked).toEqual(["/ipc/list_videos", "/ipc/get_ui_locale", "/ipc/get_ui_locale"]);
    answer = "ok";
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(connectionState()).toBe("open");
    // A new start of the application refuses this page's session: ended, and no more asking.
    answer = "refused";
    await expect(invokeHttp("list_videos")).rejects.toBe("forbidden");
    expect(connectionState()).toBe("ended");
    const before = asked.length;
    await expect(invokeHttp("list_videos")).rejects.toBe("forbidden");
    await vi.advanceTimersByTimeAsync(5 * RETRY_MS);
    expect(asked.length).toBe(before + 1);
    answer = "none";
    await expect(invokeHttp("list_videos")).rejects.toThrow();
    expect(connectionState()).toBe("ended");
  });
});
