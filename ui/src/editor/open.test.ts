import { beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "../bridge";
import { createMockBridge, type MockBridge } from "../bridge/mock";
import { blankDoc } from "../test/editorDoc";
import { toDraft } from "./document";
import { draftAside } from "./draft";
import { openClip } from "./open";

let bridge: MockBridge;

const clip = { id: "c1", video_id: "v1", job_id: "j1", title: "A clip", segments: [{ start_ms: 1000, end_ms: 4000 }], edit: { music_asset_id: "song-1", color_effect: null } };
const video = { id: "v1", width: 640, height: 360, fps: 25, duration_secs: 60, local_path: "/v.mp4" };
const goodDraft = toDraft(blankDoc({ segments: [{ start_ms: 1000, end_ms: 2000, layout: "Fit", windows: null }], snapCuts: true }));

beforeEach(() => {
  localStorage.clear();
  bridge = createMockBridge();
  setBridge(bridge);
  bridge.handle("get_clip", () => clip);
  bridge.handle("get_video", () => video);
  bridge.handle("list_assets", ({ kind }) => (kind === "song" ? [{ id: "song-1", path: "/song.mp3", name: "Song" }] : []));
});

describe("opening a clip", () => {
  it("opens on the seed when every optional piece fails, with the snap window's default", async () => {
    for (const name of ["get_transcript", "get_peaks", "get_job", "get_clip_plan", "get_clip_draft", "get_cut_snap_window_ms"]) {
      bridge.handle(name, () => {
        throw { message: "broken" };
      });
    }
    const o = await openClip("c1");
    expect(o.snapWindowMs).toBe(300);
    expect(o.draft).toBeNull();
    expect(o.seed.segments).toEqual([{ start_ms: 1000, end_ms: 4000, layout: "Fill", windows: null }]);
    expect(o.seed.musics.map((m) => m.name)).toEqual(["Song"]);
    expect(o.quality).toBe("hd");
  });

  it("offers a stored draft that reads well", async () => {
    bridge.handle("get_clip_draft", () => ({ clip_id: "c1", draft: JSON.parse(JSON.stringify(goodDraft)), updated_at: "2026-12-01 10:00:00" }));
    const o = await openClip("c1");
    expect(o.draft?.doc.segments[0]?.layout).toBe("Fit");
    expect(o.draft?.updatedAt).toBe("2026-12-01 10:00:00");
  });

  it("keeps a damaged draft aside, never deletes it, and opens on the seed with a notice", async () => {
    const damaged = { ...JSON.parse(JSON.stringify(goodDraft)), segments: [] };
    bridge.handle("get_clip_draft", () => ({ clip_id: "c1", draft: damaged, updated_at: "2026-12-01 10:00:00" }));
    const o = await openClip("c1");
    expect(o.draft).toBeNull();
    expect(o.draftDamaged).toBe(true);
    expect(bridge.calls.some((c) => c.name === "delete_clip_draft")).toBe(false);
    expect(JSON.parse(draftAside("c1")!)).toEqual({ updated_at: "2026-12-01 10:00:00", draft: damaged });
  });

  it("fails when the clip or its video cannot be read", async () => {
    bridge.handle("get_video", () => {
      throw { message: "no video" };
    });
    await expect(openClip("c1")).rejects.toBeTruthy();
  });
});
