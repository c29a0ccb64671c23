import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot, createSignal } from "solid-js";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { setBridge } from "../bridge";
import { checkOnline, online, resetOnline } from "./online";
import { createPagedList } from "./pagedList";
import { loadStages, resetStages, stageIcon, stageLabel, stageList } from "./stages";

let bridge: MockBridge;
beforeEach(() => {
  bridge = createMockBridge();
  setBridge(bridge);
  resetOnline();
  resetStages();
});

describe("online check", () => {
  it("counts a failing check as online and shares one call among callers", async () => {
    let calls = 0;
    bridge.handle("check_online", () => {
      calls++;
      throw { message: "boom", support: false };
    });
    const results = await Promise.all([checkOnline(), checkOnline()]);
    expect(results).toEqual([true, true]);
    expect(calls).toBe(1);
    expect(online()).toBe(true);
  });

  it("goes offline on a false answer", async () => {
    bridge.handle("check_online", () => false);
    await checkOnline();
    expect(online()).toBe(false);
  });
});

describe("stage list", () => {
  it("labels known ids, falls back to the backend label, and starts unknown stages as getting started", async () => {
    bridge.handle("get_pipeline_stages", () => [
      { id: "source_prep", label: "prep" },
      { id: "upscale", label: "Upscaling" },
      { id: "mystery", label: "" },
    ]);
    await loadStages("job-1");
    expect(stageLabel("source_prep")).toBe("Preparing source");
    expect(stageLabel("upscale")).toBe("Upscaling");
    expect(stageLabel("mystery")).toBe("mystery");
    expect(stageLabel("render")).toBe("Getting started");
    expect(stageLabel(null)).toBe("Getting started");
    expect(stageIcon("asd")).toBe("circle");
    expect(stageIcon("faces")).toBe("face");
  });

  it("keeps the list on an empty reply, restores the default on failure, and loads a job once", async () => {
    let calls = 0;
    bridge.handle("get_pipeline_stages", ({ jobId }) => {
      calls++;
      if (jobId === "bad") throw "no such job";
      return jobId === "empty" ? [] : [{ id: "transcribe", label: "t" }];
    });
    await loadStages("a");
    await loadStages("a");
    expect(calls).toBe(1);
    await loadStages("empty");
    expect(stageList().map((s) => s.id)).toEqual(["transcribe"]);
    await loadStages("bad");
    expect(stageList()).toHaveLength(13);
  });
});

describe("paged list", () => {
  const deferred = <T,>() => {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
    return { promise, resolve, reject };
  };

  it("appends pages, and a short page ends the list", async () => {
    await createRoot(async (dispose) => {
      const offsets: number[] = [];
      const list = createPagedList<number>(async (offset, limit) => {
        offsets.push(offset);
        return offset === 0 ? [1, 2] : [3].slice(0, limit);
      }, 2);
      await list.loadMore();
      await list.loadMore();
      await list.loadMore();
      expect(list.items()).toEqual([1, 2, 3]);
      expect(list.hasMore()).toBe(false);
      expect(offsets).toEqual([0, 2]);
      dispose();
    });
  });

  it("drops a page that arrives after the source key changed and starts again at 0", async () => {
    await createRoot(async (dispose) => {
      const [key, setKey] = createSignal("a");
      const pending: Array<{ offset: number; d: ReturnType<typeof deferred<string[]>> }> = [];
      const list = createPagedList<string>(
        (offset) => {
          const d = deferred<string[]>();
          pending.push({ offset, d });
          return d.promise;
        },
        10,
        key,
      );
      await Promise.resolve();
      const first = list.loadMore();
      setKey("b");
      await Promise.resolve();
      expect(pending.map((p) => p.offset)).toEqual([0, 0]);
      pending[0]!.d.resolve(["stale"]);
      pending[1]!.d.resolve(["fresh"]);
      await first;
      await new Promise((r) => setTimeout(r, 0));
      expect(list.items()).toEqual(["fresh"]);
      expect(list.loading()).toBe(false);
      dispose();
    });
  });

  it("keeps its rows through a refresh until the new ones arrive, as many as it held", async () => {
    await createRoot(async (dispose) => {
      const asked: Array<[number, number]> = [];
      let next: ReturnType<typeof deferred<number[]>> | null = null;
      const list = createPagedList<number>((offset, limit) => {
        asked.push([offset, limit]);
        next = deferred<number[]>();
        return next.promise;
      }, 2);
      const load = async (rows: number[]) => {
        const loading = list.loadMore();
        next!.resolve(rows);
        await loading;
      };
      const first = list.loadMore();
      next!.resolve([1, 2]);
      await first;
      await load([3, 4]);
      await load([5]);
      const refreshed = list.refresh();
      // Still the old rows while the answer is on its way.
      expect(list.items()).toEqual([1, 2, 3, 4, 5]);
      next!.resolve([1, 2, 3, 4, 6, 7]);
      await refreshed;
      expect(list.items()).toEqual([1, 2, 3, 4, 6, 7]);
      expect(asked.at(-1)).toEqual([0, 6]);
      expect(list.hasMore()).toBe(true);
      dispose();
    });
  });

  it("shows the backend's message or the list error, and retries", async () => {
    await createRoot(async (dispose) => {
      let fail: unknown = { message: "Disk gone", support: false };
      const list = createPagedList<number>(async () => {
        if (fail) throw fail;
        return [1];
      }, 5);
      await list.loadMore();
      expect(list.error()).toEqual({ message: "Disk gone", support: false });
      expect(list.hasMore()).toBe(false);
      fail = new Error("internal");
      vi.spyOn(console, "error").mockImplementation(() => {});
      await list.refresh();
      expect(list.error()).toEqual({ message: "Couldn't load this list. Try again.", support: true });
      fail = null;
      await list.retry();
      expect(list.error()).toBeNull();
      expect(list.items()).toEqual([1]);
      dispose();
    });
  });
});

afterEach(() => vi.restoreAllMocks());
