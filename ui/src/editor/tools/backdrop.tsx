// Text and caption styles are made to sit over a picture: light letters with
// outlines and shadows. Their samples in the tool menus stand on a dark,
// picture-like ground, so that every style reads in the light theme too.
// (A class, not an inline style: the page's content policy refuses those.)
import type { JSX } from "solid-js";

export function SampleGround(props: { children: JSX.Element }): JSX.Element {
  return (
    <span class="flex w-full items-center justify-center rounded bg-[#1f2328] px-1 py-1.5" data-sample-ground>
      {props.children}
    </span>
  );
}
