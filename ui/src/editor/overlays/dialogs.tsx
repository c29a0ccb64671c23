// The text style dialog (a sample frame with the text in its style, the
// built-in and saved text styles, the layer editor with the size) and the
// logo dialog (size and opacity). Every change is applied at once.
import { type JSX } from "solid-js";
import { fileSrc } from "../../bridge";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { TextSample } from "../../styles/Sample";
import { blockStyle } from "../../styles/textBlock";
import { LayerEditor, StylePresetPicker } from "../../styles/StyleEditor";
import type { TextStyle } from "../../styles/records";
import { WATERMARK_SIZE, type TextItem, type Watermark } from "../document";
import { OPACITY } from "./model";

const SAMPLE_FRAME = { width: 216, height: 384 };

export function TextStyleDialog(props: { open: boolean; text: TextItem; onStyle: (s: TextStyle) => void; onSize: (n: number) => void; onClose: () => void }): JSX.Element {
  return (
    <Modal open={props.open} onClose={props.onClose} boxClass="max-w-4xl">
      <h3 class="text-lg font-semibold">{t("editor.textStyle.title")}</h3>
      <div class="mt-3 grid gap-4 md:grid-cols-[auto_1fr]" data-testid="text-style-dialog">
        <div class="flex flex-col gap-3">
          <div class="sample-photo relative flex items-center justify-center overflow-hidden rounded-box" style={{ width: `${SAMPLE_FRAME.width}px`, height: `${SAMPLE_FRAME.height}px` }}>
            <span class="text-center leading-[1.15] whitespace-pre-wrap" style={blockStyle(props.text.size, SAMPLE_FRAME, props.text.style.box)}>
              <TextSample text={props.text.content} style={props.text.style} />
            </span>
          </div>
          <StylePresetPicker<TextStyle> kind="text" current={props.text.style} onPick={props.onStyle} />
        </div>
        <LayerEditor style={props.text.style} onStyle={props.onStyle} size={props.text.size} onSize={props.onSize} />
      </div>
      <div class="modal-action">
        <button type="button" class="btn btn-primary" onClick={props.onClose}>
          {t("editor.action.done")}
        </button>
      </div>
    </Modal>
  );
}

function PercentSlider(props: { label: string; hint?: string; min: number; max: number; value: number; testId: string; onChange: (v: number) => void }): JSX.Element {
  return (
    <label class="flex flex-col gap-1 text-sm">
      <span class="flex justify-between">
        <span>{props.label}</span>
        <span class="tabular-nums opacity-70">{props.value}%</span>
      </span>
      <input type="range" class="range range-xs range-primary" min={props.min} max={props.max} step={1} value={props.value} data-testid={props.testId}
        onInput={(e) => props.onChange(Number(e.currentTarget.value))} />
      {props.hint ? <span class="text-xs opacity-70">{props.hint}</span> : null}
    </label>
  );
}

export function WatermarkDialog(props: { open: boolean; mark: Watermark; onChange: (patch: Partial<Watermark>) => void; onClose: () => void }): JSX.Element {
  return (
    <Modal open={props.open} onClose={props.onClose}>
      <h3 class="text-lg font-semibold">{t("editor.watermarkStyle.title")}</h3>
      <div class="mt-3 flex flex-col gap-4" data-testid="watermark-dialog">
        <div class="sample-photo flex h-32 items-center justify-center rounded-box">
          <img src={fileSrc(props.mark.path)} alt="" class="max-h-24 max-w-[60%] object-contain" style={{ opacity: String(props.mark.opacity / 100) }} />
        </div>
        <PercentSlider label={t("editor.watermarkStyle.size")} hint={t("editor.watermarkStyle.sizeHint")} min={WATERMARK_SIZE.min} max={WATERMARK_SIZE.max} value={props.mark.size} testId="watermark-size"
          onChange={(size) => props.onChange({ size })} />
        <PercentSlider label={t("editor.watermarkStyle.opacity")} min={OPACITY.min} max={OPACITY.max} value={props.mark.opacity} testId="watermark-opacity"
          onChange={(opacity) => props.onChange({ opacity })} />
      </div>
      <div class="modal-action">
        <button type="button" class="btn btn-primary" onClick={props.onClose}>
          {t("editor.action.done")}
        </button>
      </div>
    </Modal>
  );
}
