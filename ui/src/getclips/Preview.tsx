// The output frame as the run will draw it: the picture, the caption line and
// the logo, both of which can be dragged into place and sized with the wheel.
import { createEffect, createSignal, onCleanup, onMount, Show, type JSX } from "solid-js";
import { fileSrc } from "../bridge";
import { t } from "../i18n";
import { CaptionSample } from "../styles/Sample";
import { CaptionStyleDialog } from "../styles/StyleEditor";
import { COLOR_EFFECTS, reframeMode } from "./config";
import type { GetClipsForm } from "./form";
import { Block } from "./Block";
import { frameAspect, type Box } from "./placement";
import { blockStyle } from "../styles/textBlock";

export function Preview(props: { form: GetClipsForm }): JSX.Element {
  const f = props.form;
  let frameEl!: HTMLDivElement;
  const [frame, setFrame] = createSignal<Box>({ width: 0, height: 0 });
  const [logoFailed, setLogoFailed] = createSignal(false);
  const [styling, setStyling] = createSignal(false);
  onMount(() => {
    const observer = new ResizeObserver(() => setFrame({ width: frameEl.clientWidth, height: frameEl.clientHeight }));
    observer.observe(frameEl);
    onCleanup(() => observer.disconnect());
  });
  createEffect(() => {
    f.form.branding.watermark_path;
    setLogoFailed(false);
  });

  const aspect = () => frameAspect(f.form.layout.ratio, f.dimensions());
  const portrait = () => aspect().height >= aspect().width;
  const fitted = () => f.form.layout.ratio !== "none" && reframeMode(f.form.layout.ratio, f.form.layout.mode) === "fit";
  const sourceAspect = () => {
    const d = f.dimensions();
    return d ? `${d.width} / ${d.height}` : "16 / 9";
  };
  const filter = () => {
    const e = f.form.editing_style;
    return e.enabled && !e.color_effect_auto ? (COLOR_EFFECTS[e.color_effect] ?? "none") : "none";
  };
  const chrome = () => (portrait() ? "1.5rem" : "1rem");

  return (
    <section aria-label={t("getClips.preview.ariaLabel")} class="flex justify-center">
      <div class="rounded-[2rem] bg-neutral p-3 shadow-lg" classList={{ "rounded-xl": !portrait() }}>
        <div
          ref={frameEl}
          data-testid="preview-frame"
          class="relative overflow-hidden rounded-2xl bg-black"
          style={{
            "aspect-ratio": `${aspect().width} / ${aspect().height}`,
            height: `clamp(8rem, calc(100vh - 16rem - ${chrome()}), 44rem)`,
          }}
        >
          <Show when={fitted()} fallback={<div class="absolute inset-0 sample-photo" style={{ filter: filter() }} />}>
            <div class="absolute inset-0 flex items-center justify-center">
              <div class="w-full sample-photo" style={{ "aspect-ratio": sourceAspect(), filter: filter() }} />
            </div>
          </Show>
          <Show when={f.form.captions.enabled && frame().width > 0}>
            <Block
              kind="caption"
              testId="caption-block"
              frame={frame()}
              position={{ x: f.form.captions.x, y: f.form.captions.y }}
              size={f.form.captions.size}
              class="w-max text-center"
              style={blockStyle(f.form.captions.size, frame(), f.form.captions.style.base.box)}
              onMove={(p) => f.set("captions", { x: p.x, y: p.y })}
              onSize={(size) => f.set("captions", { size })}
              toolbar={
                <button type="button" class="btn btn-xs" onClick={() => setStyling(true)}>
                  {t("ui.blockToolbar.editStyle")}
                </button>
              }
            >
              <CaptionSample style={f.form.captions.style} />
            </Block>
          </Show>
          <Show when={f.form.branding.watermark_path && frame().width > 0}>
            <Block
              kind="logo"
              testId="logo-block"
              frame={frame()}
              position={{ x: f.form.branding.x / 100, y: f.form.branding.y / 100 }}
              size={f.form.branding.size}
              style={{ width: `${f.form.branding.size}%`, opacity: String(f.form.branding.opacity / 100) }}
              onMove={(p) => f.set("branding", { x: Math.round(p.x * 10000) / 100, y: Math.round(p.y * 10000) / 100 })}
              onSize={(size) => f.set("branding", { size })}
            >
              <Show when={!logoFailed()} fallback={<div class="aspect-square w-full border-2 border-dashed border-white/70" />}>
                <img src={fileSrc(f.form.branding.watermark_path!)} alt="" class="w-full" draggable={false} onError={() => setLogoFailed(true)} />
              </Show>
            </Block>
          </Show>
        </div>
      </div>
      <CaptionStyleDialog
        open={styling()}
        style={f.form.captions.style}
        size={f.form.captions.size}
        onStyle={f.setCaptionStyle}
        onSize={(size) => f.set("captions", { size })}
        onClose={() => setStyling(false)}
      />
    </section>
  );
}
