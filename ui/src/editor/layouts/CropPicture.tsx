// The window content editor's picture: the whole source (or the B-roll under
// the playhead) with the window's crop cut out of a dimmed frame, the faces
// the analysis found there, and the gestures that shape the crop: move it
// inside, scale it from a corner, reshape it from an edge, zoom by the wheel.
// A press on a face picks that person, whom the window can then follow.
import { createResource, createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { invoke } from "../../bridge";
import { followPointer } from "../../lib/pointer";
import { t } from "../../i18n";
import { boxAt, type FaceTrack } from "./content";
import type { ContentModel } from "./contentModel";
import { cropRect } from "./geometry";
import { createMediaCache } from "./media";

export const CANVAS = { w: 560, h: 315 } as const;
/** How near an edge or corner of the crop a press takes it, in canvas pixels. */
const HANDLE_PX = 8;

export function CropPicture(props: { model: ContentModel }): JSX.Element {
  const m = props.model;
  const ed = m.editor;
  const lay = m.layouts;
  const [person, setPerson] = createSignal<number | null>(null);
  let canvas!: HTMLCanvasElement;
  const media = createMediaCache(() => {});
  const fit = () => {
    const p = m.targetPicture();
    const s = Math.min(CANVAS.w / p.w, CANVAS.h / p.h);
    return { s, x: (CANVAS.w - p.w * s) / 2, y: (CANVAS.h - p.h * s) / 2 };
  };
  const [faces] = createResource(
    () => (ed.doc().faceTracking ? m.at.rawStart : null),
    () => invoke("get_faces_range", { videoId: lay.videoId, startMs: Math.floor(m.range.start), endMs: Math.ceil(m.range.end) }).catch(() => [] as FaceTrack[]),
  );
  const boxes = () =>
    m.onFill()
      ? []
      : (faces() ?? []).flatMap((track) => {
          const b = boxAt(track, m.now());
          return b ? [{ id: track.person_id, b }] : [];
        });

  let raf = 0;
  const paint = () => {
    raf = requestAnimationFrame(paint);
    const g = canvas.getContext("2d");
    if (!g) return;
    const f = fit();
    const p = m.targetPicture();
    g.fillStyle = "#000";
    g.fillRect(0, 0, CANVAS.w, CANVAS.h);
    const b = m.content().broll;
    const source = m.onFill() ? media.picture(b!)?.source : ed.player.element();
    media.sync(m.onFill() && b ? [b] : [], m.now(), ed.playing(), performance.now());
    if (source) {
      try {
        g.drawImage(source, f.x, f.y, p.w * f.s, p.h * f.s);
      } catch {
        // Not ready yet.
      }
    }
    const r = cropRect(m.shownView(), p, m.aspect);
    g.fillStyle = "rgba(0,0,0,0.55)";
    g.beginPath();
    g.rect(f.x, f.y, p.w * f.s, p.h * f.s);
    g.rect(f.x + r.x * f.s, f.y + r.y * f.s, r.w * f.s, r.h * f.s);
    g.fill("evenodd");
    g.strokeStyle = "#fff";
    g.lineWidth = 2;
    g.strokeRect(f.x + r.x * f.s, f.y + r.y * f.s, r.w * f.s, r.h * f.s);
    for (const { id, b: box } of boxes()) {
      g.strokeStyle = person() === id ? "#22c55e" : "#facc15";
      g.strokeRect(f.x + box.x * p.w * f.s, f.y + box.y * p.h * f.s, box.w * p.w * f.s, box.h * p.h * f.s);
    }
  };
  onMount(() => (raf = requestAnimationFrame(paint)));
  onCleanup(() => {
    cancelAnimationFrame(raf);
    media.release();
  });

  /** Crop gestures: move inside, scale from a corner, reshape from an edge. */
  const onCropDown = (e: PointerEvent) => {
    const f = fit();
    const p = m.targetPicture();
    const aspect = m.aspect;
    const rect = canvas.getBoundingClientRect();
    const px = (e.clientX - rect.left) * (CANVAS.w / rect.width);
    const py = (e.clientY - rect.top) * (CANVAS.h / rect.height);
    const start = m.shownView();
    const r = cropRect(start, p, aspect);
    const L = f.x + r.x * f.s;
    const T = f.y + r.y * f.s;
    const R = L + r.w * f.s;
    const B = T + r.h * f.s;
    const near = (a: number, b: number) => Math.abs(a - b) <= HANDLE_PX;
    const corner = (near(px, L) || near(px, R)) && (near(py, T) || near(py, B));
    const edgeX = !corner && (near(px, L) || near(px, R)) && py > T && py < B;
    const edgeY = !corner && (near(py, T) || near(py, B)) && px > L && px < R;
    const inside = px > L && px < R && py > T && py < B;
    const hit = boxes().find(({ b }) => {
      const x = f.x + b.x * p.w * f.s;
      const y = f.y + b.y * p.h * f.s;
      return px >= x && px <= x + b.w * p.w * f.s && py >= y && py <= y + b.h * p.h * f.s;
    });
    if (!corner && !edgeX && !edgeY && !inside) {
      if (hit) setPerson((cur) => (cur === hit.id ? null : hit.id));
      return;
    }
    e.preventDefault();
    const t0 = m.now();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const scale = (rect.width / CANVAS.w) * f.s;
    const base = cropRect({ ...start, zoom: 1 }, p, aspect);
    const a0 = r.w / r.h;
    let moved = false;
    const move = (ev: PointerEvent) => {
      const dx = (ev.clientX - x0) / scale;
      const dy = (ev.clientY - y0) / scale;
      if (Math.abs(ev.clientX - x0) + Math.abs(ev.clientY - y0) > 4) moved = true;
      if (corner) {
        // Scale keeping the aspect around the opposite corner.
        const right = near(px, R);
        const w = Math.min(Math.max(r.w + (right ? dx : -dx), base.w / 8), base.w);
        const h = w / a0;
        const x = right ? r.x : r.x + r.w - w;
        const bottom = near(py, B);
        const y = bottom ? r.y : r.y + r.h - h;
        m.setDragView({ ...start, zoom: base.w / w, cx: (x + w / 2) / p.w, cy: (y + h / 2) / p.h });
      } else if (edgeX || edgeY) {
        const right = near(px, R);
        const bottom = near(py, B);
        let { x, y, w, h } = r;
        if (edgeX) {
          const nw = Math.max(8, w + (right ? dx : -dx));
          if (!right) x = x + w - nw;
          w = nw;
        } else {
          const nh = Math.max(8, h + (bottom ? dy : -dy));
          if (!bottom) y = y + h - nh;
          h = nh;
        }
        const src = p.w / p.h;
        const a = Math.min(Math.max(w / h, src / 8), src * 8);
        const full = cropRect({ cx: 0.5, cy: 0.5, zoom: 1, aspect: a }, p, a);
        m.setDragView({ cx: (x + w / 2) / p.w, cy: (y + h / 2) / p.h, zoom: full.w / w, aspect: a });
      } else {
        m.setDragView({ ...start, cx: start.cx + dx / p.w, cy: start.cy + dy / p.h });
      }
    };
    const up = () => {
      const v = m.dragView();
      m.setDragView(null);
      if (!moved && hit) setPerson((cur) => (cur === hit.id ? null : hit.id));
      else if (v) m.edit(v, t0);
    };
    followPointer({ move, end: up });
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const v = m.shownView();
    m.edit({ ...v, zoom: v.zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1) }, m.now());
  };

  return (
    <div class="relative self-center">
      <canvas ref={canvas} width={CANVAS.w} height={CANVAS.h} class="max-w-full cursor-move rounded-box bg-black" onPointerDown={onCropDown} onWheel={onWheel} data-testid="window-content-crop" />
      <Show when={person() !== null && boxes().find((x) => x.id === person())}>
        {(hit) => (
          <button
            type="button"
            class="btn btn-primary btn-xs absolute"
            style={{
              left: `${((fit().x + hit().b.x * m.targetPicture().w * fit().s) / CANVAS.w) * 100}%`,
              top: `${((fit().y + (hit().b.y < 0.12 ? (hit().b.y + hit().b.h) * m.targetPicture().h * fit().s + 4 : hit().b.y * m.targetPicture().h * fit().s - 28)) / CANVAS.h) * 100}%`,
            }}
            disabled={m.following()}
            onClick={() => void m.follow({ kind: "person", person_id: person()! })}
            data-testid="window-content-follow-subject"
          >
            {t("editor.windowContent.followSubject")}
          </button>
        )}
      </Show>
    </div>
  );
}
