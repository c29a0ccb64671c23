// Renders a catalogue text with inline tags as nodes. Parameters go into text
// nodes only after parsing, so their content is always shown literally.
import type { JSX } from "solid-js";
import { dictionaryText, language } from "./index";
import { parseRich, renderRich } from "./rich";
import { interpolate, type Params } from "./translate";

export type TagRenderer = (children: JSX.Element) => JSX.Element;

export function rich(key: string, params?: Params, tags: Record<string, TagRenderer> = {}): JSX.Element[] {
  const lang = language();
  const source = dictionaryText(key, params);
  return renderRich<JSX.Element>(
    parseRich(source),
    (text) => interpolate(text, lang, params),
    (name, children) => {
      const render = tags[name];
      return render ? render(children) : children;
    },
  );
}

export function Rich(props: { key: string; params?: Params; tags?: Record<string, TagRenderer> }): JSX.Element {
  return <>{rich(props.key, props.params, props.tags)}</>;
}
