// The editor's extension points. Every module in ./tools/ that exports a
// `tool` gets a button on the workspace's tools rail and its panel beside it;
// every module in ./layers/ that exports a `layer` is drawn over the preview,
// inside the box of the output frame. Tools change the document only through
// the editor's operations, so their edits are undoable and saved.
import type { Accessor, Component } from "solid-js";
import type { IconName } from "../components/Icon";
import type { OpenedClip } from "./open";
import type { Editor } from "./state";

export interface EditorToolProps {
  editor: Editor;
  opened: OpenedClip;
}

export interface EditorTool {
  /** Stable name, also the rail button's test id ("editor-tool-<id>"). */
  id: string;
  /** Place on the rail, smallest first. */
  order: number;
  icon: IconName;
  label: () => string;
  /** Whether the rail button shows a dot (the clip has items of the tool's kind). */
  dot?: (editor: Editor) => boolean;
  Panel: Component<EditorToolProps>;
}

/** The shown output frame in CSS pixels, relative to the layer box. */
export interface FrameBox {
  w: number;
  h: number;
}

export interface PreviewLayerProps extends EditorToolProps {
  frame: Accessor<FrameBox>;
}

export interface PreviewLayer {
  id: string;
  /** Drawing order, smallest at the bottom. */
  order: number;
  Layer: Component<PreviewLayerProps>;
}

type ToolModule = { tool?: EditorTool };
type LayerModule = { layer?: PreviewLayer };

/** Sorted by order, then id, so the rail does not depend on file order. */
export function byOrder<T extends { order: number; id: string }>(items: readonly (T | undefined)[]): T[] {
  return items.filter((x): x is T => !!x).sort((a, b) => a.order - b.order || a.id.localeCompare(b.id));
}

const toolModules = import.meta.glob<ToolModule>(["./tools/*.tsx", "!./tools/*.test.tsx"], { eager: true });
const layerModules = import.meta.glob<LayerModule>(["./layers/*.tsx", "!./layers/*.test.tsx"], { eager: true });

export const editorTools: readonly EditorTool[] = byOrder(Object.values(toolModules).map((m) => m.tool));
export const previewLayers: readonly PreviewLayer[] = byOrder(Object.values(layerModules).map((m) => m.layer));
