// The overlay items drawn over the preview: texts, the caption and the
// watermark. Pressing one selects it; it is dragged and sized like the Get
// Clips preview's blocks; a drag is one history step, fitting back into the
// frame amends the step it follows. A selected item shows a toolbar to edit
// its style and to remove it.
import { createSignal, Show, type JSX } from "solid-js";
import { fileSrc } from "../../bridge";
import { Icon } from "../../components/Icon";
import { Block } from "../../getclips/Block";
import type { AutoFit, Box } from "../../getclips/placement";
import { t } from "../../i18n";
import { CaptionSample, TextSample } from "../../styles/Sample";
import { CaptionStyleDialog } from "../../styles/StyleEditor";
import { blockStyle, textWrap } from "../../styles/textBlock";
import type { Caption, EditorDoc, TextItem, Watermark } from "../document";
import type { Editor, Selection } from "../state";
import type { FrameBox } from "../toolkit";
import { TextStyleDialog, WatermarkDialog } from "./dialogs";
import { changeKey, editedContent, updateCaption, updateText, updateWatermark } from "./model";
import { activeWord } from "./pages";
import type { CaptionPage } from "../../export/plan";

const box = (frame: FrameBox): Box => ({ width: frame.w, height: frame.h });

/** Writes a change of one item: a user's change commits under its key, an automatic fit amends. */
function writer<P extends object>(editor: Editor, update: (doc: EditorDoc, patch: P) => EditorDoc | null, key: (patch: P) => string) {
  return {
    commit(patch: P) {
      const next = update(editor.doc(), patch);
      if (next) editor.change(next, key(patch));
    },
    fit(fit: NonNullable<AutoFit>) {
      const next = update(editor.doc(), fit as P);
      if (next) editor.amend(next);
    },
  };
}

/** How every item's block answers the pointer: a press selects it, a move or a size commits, a fit amends, a drag's end seals the step. */
function blockHandlers(editor: Editor, sel: () => Selection, write: ReturnType<typeof writer<{ x?: number; y?: number; size?: number }>>) {
  return {
    onPress: () => editor.select(sel()),
    onMove: (p: { x: number; y: number }) => write.commit({ x: p.x, y: p.y }),
    onSize: (size: number) => write.commit({ size }),
    onFit: (fit: NonNullable<AutoFit>) => write.fit(fit),
    onDragEnd: () => editor.sealHistory(),
  };
}

/** Whether an item's style dialog is open; closing it seals the history step its changes made. */
function styleDialog(editor: Editor) {
  const [open, setOpen] = createSignal(false);
  return {
    open,
    show: () => setOpen(true),
    close: () => {
      setOpen(false);
      editor.sealHistory();
    },
  };
}

function Toolbar(props: { editLabel: string; onEdit: () => void; onRemove: () => void; testId: string }): JSX.Element {
  return (
    <div class="join pointer-events-auto shadow" data-testid={props.testId}>
      {/* Icons only: the toolbar must fit over a small preview frame. */}
      <button type="button" class="btn btn-xs btn-square join-item" title={props.editLabel} aria-label={props.editLabel} onClick={() => props.onEdit()} data-testid="overlay-edit">
        <Icon name="pencil" class="size-3.5" />
      </button>
      <button type="button" class="btn btn-xs btn-square join-item" title={t("common.remove")} aria-label={t("common.remove")} onClick={() => props.onRemove()} data-testid="overlay-remove">
        <Icon name="trash" class="size-3.5" />
      </button>
    </div>
  );
}

const isSelected = (editor: Editor, want: Selection) => {
  const sel = editor.selection();
  return !!sel && sel.kind === want.kind && (!("index" in want) || ("index" in sel && sel.index === want.index));
};

function removeSelected(editor: Editor, select: Selection) {
  editor.select(select);
  editor.deleteSelection();
}

export function TextOverlay(props: { editor: Editor; text: TextItem; index: number; frame: FrameBox }): JSX.Element {
  const ed = props.editor;
  const styling = styleDialog(ed);
  const [typing, setTyping] = createSignal(false);
  const sel = (): Selection => ({ kind: "text", index: props.index });
  const write = writer<Partial<TextItem>>(ed, (doc, patch) => updateText(doc, props.index, patch), (patch) => changeKey("text", props.index, patch));
  let field: HTMLTextAreaElement | undefined;
  const startTyping = () => {
    ed.player.pause();
    setTyping(true);
    queueMicrotask(() => {
      field?.focus();
      field?.select();
    });
  };
  const finishTyping = (keep: boolean) => {
    if (!typing()) return;
    setTyping(false);
    const content = keep && field ? editedContent(field.value) : null;
    if (content !== null && content !== props.text.content) write.commit({ content });
  };
  return (
    <>
      <Block
        kind="caption"
        testId="text-overlay"
        // Laid out as a centred row: a word wider than the block overflows on both sides, as the renderer centres it.
        frame={box(props.frame)}
        position={{ x: props.text.x, y: props.text.y }}
        size={props.text.size}
        class="pointer-events-auto flex w-max justify-center text-center leading-[1.15] whitespace-pre-wrap"
        style={blockStyle(props.text.size, box(props.frame), props.text.style.box)}
        selected={isSelected(ed, sel())}
        frozen={typing()}
        fitKey={[props.text.content, props.text.style]}
        {...blockHandlers(ed, sel, write)}
        onDblClick={startTyping}
        toolbar={<Toolbar testId="text-toolbar" editLabel={t("ui.blockToolbar.editStyle")} onEdit={styling.show} onRemove={() => removeSelected(ed, sel())} />}
      >
        <Show when={typing()} fallback={<TextSample text={props.text.content} style={props.text.style} wrap={textWrap(props.text.size, box(props.frame))} />}>
          <textarea
            ref={field}
            class="textarea textarea-ghost min-w-[6em] resize-none bg-black/40 text-center leading-[1.15] text-white [font-size:inherit]"
            rows={Math.max(1, props.text.content.split("\n").length)}
            value={props.text.content}
            data-testid="text-overlay-input"
            onPointerDown={(e) => e.stopPropagation()}
            onBlur={() => finishTyping(true)}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                finishTyping(true);
              } else if (e.key === "Escape") {
                e.preventDefault();
                finishTyping(false);
              }
            }}
          />
        </Show>
      </Block>
      <TextStyleDialog
        open={styling.open()}
        text={props.text}
        onStyle={(style) => write.commit({ style })}
        onSize={(size) => write.commit({ size })}
        onClose={styling.close}
      />
    </>
  );
}

export function CaptionOverlay(props: { editor: Editor; caption: Caption; page: CaptionPage; frame: FrameBox }): JSX.Element {
  const ed = props.editor;
  const styling = styleDialog(ed);
  const sel: Selection = { kind: "caption" };
  const write = writer<Partial<Caption>>(ed, (doc, patch) => updateCaption(doc, patch), (patch) => changeKey("caption", patch));
  const words = () => props.page.words.map((w) => w.text);
  const active = () => activeWord(props.page, ed.playhead());
  return (
    <>
      <Block
        kind="caption"
        testId="caption-overlay"
        frame={box(props.frame)}
        position={{ x: props.caption.x, y: props.caption.y }}
        size={props.caption.size}
        class="pointer-events-auto flex w-max justify-center text-center"
        style={blockStyle(props.caption.size, box(props.frame), props.caption.style.base.box)}
        selected={isSelected(ed, sel)}
        fitKey={[props.page, props.caption.style]}
        {...blockHandlers(ed, () => sel, write)}
        toolbar={<Toolbar testId="caption-toolbar" editLabel={t("ui.blockToolbar.editStyle")} onEdit={styling.show} onRemove={() => removeSelected(ed, sel)} />}
      >
        <CaptionSample style={props.caption.style} words={words()} active={active()} />
      </Block>
      <CaptionStyleDialog
        open={styling.open()}
        style={props.caption.style}
        size={props.caption.size}
        words={words()}
        activeWord={active()}
        onStyle={(style) => write.commit({ style })}
        onSize={(size) => write.commit({ size })}
        onClose={styling.close}
      />
    </>
  );
}

export function WatermarkOverlay(props: { editor: Editor; mark: Watermark; index: number; frame: FrameBox }): JSX.Element {
  const ed = props.editor;
  const styling = styleDialog(ed);
  const [failed, setFailed] = createSignal(false);
  const sel = (): Selection => ({ kind: "watermark", index: props.index });
  const write = writer<Partial<Watermark>>(ed, (doc, patch) => updateWatermark(doc, props.index, patch), (patch) => changeKey("watermark", props.index, patch));
  return (
    <>
      <Block
        kind="logo"
        testId="watermark-overlay"
        frame={box(props.frame)}
        position={{ x: props.mark.x, y: props.mark.y }}
        size={props.mark.size}
        class="pointer-events-auto"
        style={{ width: `${props.mark.size}%`, opacity: String(props.mark.opacity / 100) }}
        selected={isSelected(ed, sel())}
        {...blockHandlers(ed, sel, write)}
        toolbar={<Toolbar testId="watermark-toolbar" editLabel={t("editorWorkspace.preview.watermark.edit")} onEdit={styling.show} onRemove={() => removeSelected(ed, sel())} />}
      >
        <Show when={!failed()} fallback={<div class="aspect-square w-full border-2 border-dashed border-white/70" />}>
          <img src={fileSrc(props.mark.path)} alt="" class="w-full" draggable={false} onError={() => setFailed(true)} />
        </Show>
      </Block>
      <WatermarkDialog
        open={styling.open()}
        mark={props.mark}
        onChange={(patch) => write.commit(patch)}
        onClose={styling.close}
      />
    </>
  );
}

