// Inline tags in texts: parsed before parameters are inserted, so nothing a
// parameter holds can ever become markup.

export type RichNode = { kind: "text"; text: string } | { kind: "tag"; name: string; children: RichNode[] };

const TAG = /<(\/?)([a-z]+)>/g;

interface Open {
  name: string;
  raw: string;
  children: RichNode[];
}

function pushText(into: RichNode[], text: string) {
  if (!text) return;
  const last = into[into.length - 1];
  if (last?.kind === "text") last.text += text;
  else into.push({ kind: "text", text });
}

function pushAll(into: RichNode[], nodes: RichNode[]) {
  for (const node of nodes) {
    if (node.kind === "text") pushText(into, node.text);
    else into.push(node);
  }
}

export function parseRich(source: string): RichNode[] {
  const root: RichNode[] = [];
  const stack: Open[] = [];
  const target = () => stack[stack.length - 1]?.children ?? root;
  let at = 0;
  for (const match of source.matchAll(TAG)) {
    pushText(target(), source.slice(at, match.index));
    at = match.index + match[0].length;
    const [raw, slash, name] = match as unknown as [string, string, string];
    if (!slash) {
      stack.push({ name, raw, children: [] });
    } else if (stack.length > 0 && stack[stack.length - 1]!.name === name) {
      const open = stack.pop()!;
      target().push({ kind: "tag", name, children: open.children });
    } else {
      pushText(target(), raw);
    }
  }
  pushText(target(), source.slice(at));
  // Tags never closed stay literal, followed by their contents.
  while (stack.length > 0) {
    const open = stack.pop()!;
    const parent = target();
    pushText(parent, open.raw);
    pushAll(parent, open.children);
  }
  return root;
}

/** Renders a parsed tree: `text` turns text pieces into output, `tag` wraps children. */
export function renderRich<T>(
  nodes: RichNode[],
  text: (value: string) => T,
  tag: (name: string, children: T[]) => T | T[],
): T[] {
  const out: T[] = [];
  for (const node of nodes) {
    if (node.kind === "text") out.push(text(node.text));
    else {
      const rendered = tag(node.name, renderRich(node.children, text, tag));
      if (Array.isArray(rendered)) out.push(...rendered);
      else out.push(rendered);
    }
  }
  return out;
}
