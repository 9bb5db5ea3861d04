import type { Link, Parent, PhrasingContent, Root, Text } from "mdast";
import { SKIP, visit } from "unist-util-visit";

export type LinkPiece = { text: string } | { url: string };

const ADDRESS = /(?:https?:\/\/|www\.)[^\s<>"]*/g;
const TRAILING = new Set([")", "]", "}", '"', "'", ".", ",", ";", ":", "!", "?"]);
const NON_ASCII_BREAK = /[\p{P}\p{Z}\s]/u;
const MIN_LENGTH = 5;

function count(text: string, ch: string): number {
  return text.split(ch).length - 1;
}

// Splits a text run into plain text and bare web addresses. An address starts with "http://",
// "https://" or "www." and runs to whitespace, "<", ">" or '"'; it is cut before its first
// non-ASCII punctuation or space; trailing punctuation leaves it one character at a time, except
// a ")" while the address holds no more ")" than "("; shorter than 5 characters it stays text;
// "www." gets "https://" in front; a scheme alone stays text.
export function splitBareAddresses(text: string): LinkPiece[] {
  const pieces: LinkPiece[] = [];
  let plain = "";
  let from = 0;
  for (const match of text.matchAll(ADDRESS)) {
    const start = match.index;
    let address = match[0];
    for (let i = 0; i < address.length;) {
      const cp = address.codePointAt(i) ?? 0;
      const ch = String.fromCodePoint(cp);
      if (cp > 0x7f && NON_ASCII_BREAK.test(ch)) {
        address = address.slice(0, i);
        break;
      }
      i += ch.length;
    }
    while (address.length > 0) {
      const last = address[address.length - 1] ?? "";
      if (!TRAILING.has(last)) {
        break;
      }
      if (last === ")" && count(address, ")") <= count(address, "(")) {
        break;
      }
      address = address.slice(0, -1);
    }
    plain += text.slice(from, start);
    // A scheme or "www." with nothing after it is no address either.
    if (address.length < MIN_LENGTH || /^(https?:\/\/|www\.)$/.test(address)) {
      plain += address;
    } else {
      if (plain) {
        pieces.push({ text: plain });
      }
      plain = "";
      pieces.push({ url: address.startsWith("www.") ? `https://${address}` : address });
    }
    from = start + address.length;
  }
  plain += text.slice(from);
  if (plain) {
    pieces.push({ text: plain });
  }
  return pieces;
}

// A literal autolink of the GFM extension: its text is the bare source, not a [..](..) or <..>.
function isLiteralWebAutolink(node: Link, source: string): boolean {
  const child = node.children[0];
  if (node.children.length !== 1 || child?.type !== "text") {
    return false;
  }
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  if (start === undefined || end === undefined || source.slice(start, end) !== child.value) {
    return false;
  }
  return /^(https?:\/\/|www\.)/i.test(child.value);
}

function merge(children: PhrasingContent[]): PhrasingContent[] {
  const out: PhrasingContent[] = [];
  for (const child of children) {
    const prev = out[out.length - 1];
    if (child.type === "text" && prev?.type === "text") {
      out[out.length - 1] = { type: "text", value: prev.value + child.value };
    } else {
      out.push(child);
    }
  }
  return out;
}

// The remark plugin: literal web autolinks go back to text, then every text run outside links
// and code is split by splitBareAddresses. The link's text is its target.
export function remarkBareAddresses() {
  return (tree: Root, file: { value?: unknown }) => {
    const source = typeof file.value === "string" ? file.value : "";
    const unwrap: [Parent, Link][] = [];
    visit(tree, "link", (node, _index, parent) => {
      if (parent && isLiteralWebAutolink(node, source)) {
        unwrap.push([parent, node]);
      }
    });
    for (const [parent, node] of unwrap) {
      const at = parent.children.indexOf(node);
      parent.children.splice(at, 1, ...node.children);
      const merged = merge(parent.children as PhrasingContent[]);
      parent.children.splice(0, parent.children.length, ...merged);
    }
    visit(tree, (node, index, parent) => {
      if (node.type === "link" || node.type === "linkReference" || node.type === "definition") {
        return SKIP;
      }
      if (node.type !== "text" || !parent || index === undefined) {
        return undefined;
      }
      const pieces = splitBareAddresses((node as Text).value);
      if (!pieces.some((p) => "url" in p)) {
        return undefined;
      }
      const replacement: PhrasingContent[] = pieces.map((p) =>
        "url" in p
          ? { type: "link", url: p.url, children: [{ type: "text", value: p.url }] }
          : { type: "text", value: p.text },
      );
      (parent as Parent).children.splice(index, 1, ...replacement);
      return [SKIP, index + replacement.length];
    });
  };
}
