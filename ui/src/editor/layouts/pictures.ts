// The windows of the preview as elements: each window is a clipped box (a
// circle for a facecam) holding its picture at the picture's own size,
// moved and scaled so that the crop fills the box. The compositor scales and
// clips; per frame only the boxes' numbers change, so nothing is read back
// from a video or converted on the page's thread. A video shows through the
// stream of its frames (one decode, any number of windows); where the
// platform gives no stream, the window draws the video into its own small
// canvas instead.
import type { WindowDraw } from "./compose";
import { placement } from "./compose";

/** What a window's picture element shows. */
export type PictureFeed =
  | { kind: "stream"; stream: MediaStream }
  | { kind: "image"; src: string }
  | { kind: "draw"; source: CanvasImageSource; key: object };

interface View {
  wrap: HTMLDivElement;
  clip: HTMLDivElement;
  ring: HTMLDivElement;
  /** Picture elements by feed, kept so that switching back shows at once. */
  pictures: Map<unknown, HTMLElement>;
  shown: HTMLElement | null;
  styles: WeakMap<HTMLElement, string>;
}

const feedKey = (f: PictureFeed): unknown => (f.kind === "stream" ? f.stream : f.kind === "image" ? f.src : f.key);

function pictureElement(f: PictureFeed): HTMLElement {
  let el: HTMLElement;
  if (f.kind === "stream") {
    const v = document.createElement("video");
    v.muted = true;
    v.playsInline = true;
    v.srcObject = f.stream;
    void v.play()?.catch(() => {});
    el = v;
  } else if (f.kind === "image") {
    const img = document.createElement("img");
    img.src = f.src;
    img.draggable = false;
    el = img;
  } else el = document.createElement("canvas");
  el.dataset.testid = "editor-window-picture";
  el.style.cssText = "position:absolute;left:0;top:0;max-width:none;max-height:none;transform-origin:0 0;object-fit:fill;pointer-events:none";
  return el;
}

/** Sets a style text only when it changed, so an unchanged frame costs no style work. */
function setStyle(view: View, el: HTMLElement, css: string): void {
  if (view.styles.get(el) === css) return;
  view.styles.set(el, css);
  el.style.cssText = css;
}

const px = (v: number) => `${Math.round(v * 100) / 100}px`;

export function createWindowViews(host: HTMLElement, outline: string) {
  const views: View[] = [];

  const makeView = (): View => {
    const wrap = document.createElement("div");
    const clip = document.createElement("div");
    const ring = document.createElement("div");
    wrap.append(clip, ring);
    host.append(wrap);
    return { wrap, clip, ring, pictures: new Map(), shown: null, styles: new WeakMap() };
  };

  const pictureOf = (view: View, feed: PictureFeed): HTMLElement => {
    const key = feedKey(feed);
    let el = view.pictures.get(key);
    if (!el) {
      el = pictureElement(feed);
      view.pictures.set(key, el);
      view.clip.append(el);
    }
    return el;
  };

  return {
    /** Shows the windows as drawn at this moment; `feedOf` gives each window's picture, null for none. */
    show(draws: readonly WindowDraw[], feedOf: (d: WindowDraw) => PictureFeed | null, dpr: number): void {
      draws.forEach((d, i) => {
        const view = views[i] ?? (views[i] = makeView());
        const feed = feedOf(d);
        const round = d.facecam ? "border-radius:50%;" : "";
        setStyle(view, view.wrap, `position:absolute;overflow:hidden;background:#000;pointer-events:none;${round}left:${px(d.box.x)};top:${px(d.box.y)};width:${px(d.box.w)};height:${px(d.box.h)}`);
        setStyle(
          view,
          view.ring,
          `position:absolute;inset:0;pointer-events:none;${round}box-shadow:inset 0 0 0 ${d.facecam ? "2px #fff" : `1px ${outline}`}`,
        );
        const p = placement(d);
        setStyle(view, view.clip, `position:absolute;overflow:hidden;left:${px(p.clip.x)};top:${px(p.clip.y)};width:${px(p.clip.w)};height:${px(p.clip.h)}`);
        const el = feed ? pictureOf(view, feed) : null;
        if (view.shown && view.shown !== el) {
          view.styles.delete(view.shown);
          view.shown.style.visibility = "hidden";
        }
        view.shown = el;
        if (!el || !feed) return;
        if (feed.kind === "draw") {
          // Without a stream of frames the window paints its own crop, at its size on screen.
          const c = el as HTMLCanvasElement;
          const w = Math.max(1, Math.round(p.clip.w * dpr));
          const h = Math.max(1, Math.round(p.clip.h * dpr));
          if (c.width !== w) c.width = w;
          if (c.height !== h) c.height = h;
          try {
            c.getContext("2d")?.drawImage(feed.source, d.draw.sx, d.draw.sy, d.draw.sw, d.draw.sh, 0, 0, w, h);
          } catch {
            // A media element that lost its picture draws nothing this frame.
          }
          setStyle(view, c, `position:absolute;left:0;top:0;pointer-events:none;width:${px(p.clip.w)};height:${px(p.clip.h)}`);
          return;
        }
        const t = p.transform;
        setStyle(
          view,
          el,
          `position:absolute;left:0;top:0;max-width:none;max-height:none;object-fit:fill;pointer-events:none;transform-origin:0 0;` +
            `width:${d.size.w}px;height:${d.size.h}px;transform:translate(${px(t.x)},${px(t.y)}) scale(${t.sx},${t.sy})`,
        );
      });
      for (let i = draws.length; i < views.length; i++) setStyle(views[i]!, views[i]!.wrap, "display:none");
    },
    /** Lets go of every window's pictures (the preview closes). */
    release(): void {
      for (const view of views) {
        for (const el of view.pictures.values()) {
          if (el instanceof HTMLVideoElement) {
            el.pause();
            el.srcObject = null;
          }
        }
        view.wrap.remove();
      }
      views.length = 0;
    },
  };
}
