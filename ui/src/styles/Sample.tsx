// Text drawn in a style the way the renderer draws it: fill, outline, glow,
// shadow and background slab, all in em of the font size.
import { For, Show, type JSX } from "solid-js";
import { FALLBACK_FONT, resolveFont } from "./fonts";
import { colourWithOpacity, sampleWords, type CaptionStyle, type TextStyle } from "./records";
import { activeSlab, captionGap } from "./textBlock";
import { firstStrong, joinsWithoutSpace, textLines, type LineMeasure } from "./textLines";

const DEFAULT_METRICS = { ascent: 0.76, descent: 0.24, cap: 0.7 };
const metricsCache = new Map<string, typeof DEFAULT_METRICS>();

/** Ascent, descent and cap height as fractions of the font size, from a 200 px "H". */
function fontMetrics(font: string, weight: number): typeof DEFAULT_METRICS {
  const key = `${font}|${weight}`;
  const held = metricsCache.get(key);
  if (held) return held;
  let metrics = DEFAULT_METRICS;
  try {
    const ctx = document.createElement("canvas").getContext("2d");
    // Without its own font loaded the renderer measures with the defaults too.
    if (ctx && font !== FALLBACK_FONT) {
      ctx.font = `${weight} 200px ${font}`;
      const m = ctx.measureText("H");
      const values = { ascent: m.fontBoundingBoxAscent / 200, descent: m.fontBoundingBoxDescent / 200, cap: m.actualBoundingBoxAscent / 200 };
      if (values.ascent > 0 && values.descent > 0 && values.cap > 0) metrics = values;
    }
  } catch {
    /* no canvas: the defaults */
  }
  if (font !== FALLBACK_FONT) metricsCache.set(key, metrics);
  return metrics;
}

function fontStyle(style: TextStyle): JSX.CSSProperties {
  return {
    "font-family": resolveFont(style.font),
    "font-weight": String(style.weight),
    "letter-spacing": style.tracking !== undefined ? `${style.tracking}em` : undefined,
    "text-transform": style.uppercase ? "uppercase" : undefined,
  };
}

function shadowCss(style: TextStyle): string | undefined {
  const s = style.shadow;
  if (!s) return undefined;
  return `${s.offset}em ${s.offset}em ${style.blur ?? 0}em ${colourWithOpacity(s.color, s.opacity)}`;
}

// Hollow letters cast the shadow of their outline only, as the renderer draws
// them: a text shadow is the shadow of the whole letters and would show
// through their empty insides.
function hollowFilter(style: TextStyle): string | undefined {
  const shadow = shadowCss(style);
  const parts = [style.blur ? `blur(${style.blur}em)` : "", shadow ? `drop-shadow(${shadow})` : ""].filter(Boolean);
  return parts.length > 0 ? parts.join(" ") : undefined;
}

/** One run of text with its outline layer behind it. */
function Layers(props: { text: string; style: TextStyle }): JSX.Element {
  const hollow = () => (props.style.fillOpacity ?? 1) < 1;
  const outlineLayer = () => (props.style.outline && !hollow() ? props.style.outline : null);
  const blurFilter = () => (props.style.blur ? `blur(${props.style.blur}em)` : undefined);
  return (
    <span class="relative inline-block">
      <Show when={outlineLayer()}>
        {(o) => (
          <span
            aria-hidden="true"
            class="absolute inset-0"
            style={{
              color: o().color,
              "-webkit-text-stroke": `${o().width * 2}em ${o().color}`,
              "text-shadow": shadowCss(props.style),
              filter: blurFilter(),
            }}
          >
            {props.text}
          </span>
        )}
      </Show>
      <span
        class="relative"
        style={{
          color: colourWithOpacity(props.style.color, props.style.fillOpacity ?? 1),
          // The renderer's border lies outside the letters; a stroke is centred on their edge, so twice as wide shows as thick.
          "-webkit-text-stroke": hollow() && props.style.outline ? `${props.style.outline.width * 2}em ${props.style.outline.color}` : undefined,
          "text-shadow": outlineLayer() || hollow() ? undefined : shadowCss(props.style),
          filter: outlineLayer() ? undefined : hollow() ? hollowFilter(props.style) : blurFilter(),
        }}
      >
        {props.text}
      </span>
    </span>
  );
}

function boxCss(box: TextStyle["box"], rotation?: number): JSX.CSSProperties {
  return {
    background: box ? colourWithOpacity(box.color, box.opacity) : undefined,
    padding: box ? `${box.padY}em ${box.padX}em` : undefined,
    "border-radius": box ? `${box.radius}em` : undefined,
    transform: rotation ? `rotate(${rotation}deg)` : undefined,
  };
}

let measuringContext: CanvasRenderingContext2D | null | undefined;

/** Word widths in the style's font at `em` pixels, as a canvas measures them; none without a canvas. */
function canvasMeasure(style: TextStyle, em: number): LineMeasure | null {
  measuringContext ??= document.createElement("canvas").getContext("2d");
  const ctx = measuringContext;
  if (!ctx) return null;
  ctx.font = `${style.weight} ${em}px ${resolveFont(style.font)}`;
  // The export counts letter spacing in the gaps between words, not inside them.
  const gap = ctx.measureText(" ").width + (style.tracking ?? 0) * em;
  return { word: (text) => ctx.measureText(text).width, gap };
}

/**
 * A text in its style. Given where it wraps (`wrap`: pixels to the em and the
 * widest a line may be), its lines are broken and ordered as the export draws
 * them: at white space (a Chinese or Japanese word wider than a line between its
 * characters), each line in the direction of its first letter.
 */
export function TextSample(props: { text: string; style: TextStyle; wrap?: { em: number; max: number } }): JSX.Element {
  const lines = () => {
    const wrap = props.wrap;
    const measure = wrap ? canvasMeasure(props.style, wrap.em) : null;
    return wrap && measure ? textLines(props.text, props.style.uppercase === true, measure, wrap.max) : null;
  };
  return (
    <Show
      when={lines()}
      fallback={
        // The export's renderer lays a text out in the direction of its first
        // letter (right to left for Hebrew or Arabic): so does the preview. The
        // direction is worked out here, as the browser keeps an automatic one
        // from an earlier text when the words change.
        <span class="inline-block" dir={firstStrong(props.text) ?? "ltr"} style={{ ...boxCss(props.style.box, props.style.rotation), ...fontStyle(props.style) }}>
          <Layers text={props.text} style={props.style} />
        </span>
      }
    >
      {(shown) => (
        <span class="inline-block" style={{ ...boxCss(props.style.box, props.style.rotation), ...fontStyle(props.style) }}>
          <For each={shown()}>
            {(line) => (
              <span class="block whitespace-pre" dir={line.dir ?? "ltr"} data-line>
                {/* An empty line keeps its height. */}
                <Layers text={line.text || "\u200b"} style={props.style} />
              </span>
            )}
          </For>
        </span>
      )}
    </Show>
  );
}

export function CaptionSample(props: { style: CaptionStyle; words?: string[]; active?: number }): JSX.Element {
  const sample = sampleWords();
  const words = () => props.words ?? sample.words;
  const active = () => (props.words ? (props.active ?? -1) : sample.active);
  const base = (): TextStyle => {
    const { box: _box, rotation: _rotation, ...rest } = props.style.base;
    return rest;
  };
  const activeStyle = (): TextStyle => ({
    ...base(),
    color: props.style.active?.color ?? base().color,
    outline: props.style.active?.outline ?? base().outline,
  });
  const slab = () => {
    const box = props.style.active?.box;
    return box ? { box, ...activeSlab(fontMetrics(resolveFont(base().font), base().weight), box) } : null;
  };
  /** The slab's reach past its word, in the spoken word's own em. */
  const reach = (padX: number) => `${-padX / (props.style.active?.sizeScale ?? 1)}em`;
  return (
    // Each word stands alone in its box, which the line orders as a neutral
    // sign: a Hebrew or Arabic caption reads right to left only when its line
    // takes that direction, from its first letter as in the export (set here:
    // an automatic direction stays with the page before).
    // Chinese and Japanese break between characters, as strictly as the export: no closing
    // mark, small kana or long vowel mark at a line's start.
    <span
      class="inline-block text-center leading-[1.15] [line-break:strict]"
      dir={firstStrong(words().join(" ")) ?? "ltr"}
      style={{
        ...boxCss(props.style.base.box, props.style.base.rotation),
        ...fontStyle(props.style.base),
        "word-spacing": captionGap(props.style) ? `${captionGap(props.style)}em` : undefined,
      }}
    >
      <For each={words()}>
        {(word, i) => (
          <>
            {i() > 0 && !joinsWithoutSpace(words()[i() - 1]!, word) ? " " : ""}
            <Show when={i() === active()} fallback={<Layers text={word} style={base()} />}>
              <span
                class="relative inline-block"
                style={{
                  "font-size": props.style.active?.sizeScale ? `${props.style.active.sizeScale}em` : undefined,
                }}
              >
                <Show when={slab()}>
                  {(s) => (
                    <span
                      aria-hidden="true"
                      class="absolute"
                      style={{
                        left: reach(s().box.padX),
                        right: reach(s().box.padX),
                        top: `${s().top}em`,
                        height: `${s().height}em`,
                        background: colourWithOpacity(s().box.color, s().box.opacity),
                        "border-radius": `${s().box.radius}em`,
                      }}
                    />
                  )}
                </Show>
                <Layers text={word} style={activeStyle()} />
              </span>
            </Show>
          </>
        )}
      </For>
    </span>
  );
}
