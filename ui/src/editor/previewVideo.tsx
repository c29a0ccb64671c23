// The editor's preview element. Reading a long preview file's index is the
// slowest part of opening a clip, so the element starts on the file as soon
// as the video is known, while the rest of the clip still loads, and the
// preview then takes that same element instead of making a second one.
import { onMount, type JSX } from "solid-js";
import type { Editor } from "./state";

let early: { src: string; el: HTMLVideoElement } | null = null;

function newElement(src: string): HTMLVideoElement {
  const el = document.createElement("video");
  el.preload = "auto";
  el.playsInline = true;
  el.src = src;
  return el;
}

function unload(el: HTMLVideoElement): void {
  el.pause();
  el.removeAttribute("src");
  el.load();
}

/** Starts loading the preview file; an element started on another file is let go. */
export function startPreview(src: string): void {
  if (early?.src === src) return;
  dropPreview();
  early = { src, el: newElement(src) };
}

/** Lets go of an element that no preview took (the opening failed or was left). */
export function dropPreview(): void {
  if (early) unload(early.el);
  early = null;
}

/** The element started on `src`, or a new one. */
export function takePreview(src: string): HTMLVideoElement {
  const started = early?.src === src ? early.el : null;
  early = started ? null : early;
  return started ?? newElement(src);
}

/**
 * The preview's video, attached to the editor's player for as long as it is
 * shown. The element goes into its box only once the box is in the page:
 * moved through a detached tree, it would leave the document for a moment
 * and start reading its file all over again.
 */
export function PreviewVideo(props: { src: string; editor: Editor }): JSX.Element {
  const el = takePreview(props.src);
  el.className = "h-full w-full";
  el.dataset.testid = "editor-video";
  props.editor.player.attach(el);
  let host!: HTMLDivElement;
  onMount(() => host.append(el));
  // The windows draw the picture; the element itself stays out of sight.
  return <div ref={host} class="pointer-events-none invisible absolute inset-0" />;
}
