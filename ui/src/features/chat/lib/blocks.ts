import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";
import { healMarkdown } from "./heal";
import { rewriteMathDelimiters } from "./math";

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath);

// Footnotes and reference links tie blocks together, so such a text stays whole.
const CROSS_BLOCK = /^ {0,3}\[[^\]\n]+\]:/m;

// The offsets at which the text's top-level blocks start (the first is 0); each block runs with
// the blank lines after it up to the next start.
function blockStarts(text: string): number[] {
  if (CROSS_BLOCK.test(text)) {
    return [0];
  }
  const tree = parser.parse(text);
  const starts = [0];
  for (let i = 1; i < tree.children.length; i++) {
    const start = tree.children[i]?.position?.start.offset;
    if (start === undefined) {
      return [0];
    }
    starts.push(start);
  }
  return starts;
}

function cut(text: string, starts: number[]): string[] {
  return starts.map((start, i) => text.slice(start, starts[i + 1] ?? text.length));
}

// The text cut into its top-level blocks, each with the blank lines before the next; joined
// they give the text back.
export function splitBlocks(text: string): string[] {
  return cut(text, blockStarts(text)).filter((b) => b.trim() !== "");
}

interface Split {
  text: string;
  starts: number[];
  // Each block as it is rendered: TeX delimiters rewritten; the last one healed.
  shown: string[];
}

// The last split of each recent message: a reply that grows is parsed again from the start of
// its last block only, and an unchanged text is not parsed again at all.
const splits = new Map<string, Split>();
const KEPT_SPLITS = 600;

function shownBlocks(text: string, starts: number[], from: number, kept: string[]): string[] {
  const raw = cut(text, starts);
  // A kept block that its text gives back as it is is taken from the new text, so the earlier
  // texts of a growing reply are not held by their pieces.
  const shown = kept.slice(0, from).map((block, i) => (raw[i] === block ? raw[i] : block));
  for (let i = from; i < raw.length; i++) {
    const math = rewriteMathDelimiters(raw[i] ?? "");
    shown.push(i === raw.length - 1 ? healMarkdown(math) : math);
  }
  return shown;
}

// The rendered blocks of a text, without keeping anything.
export function renderedBlocks(text: string): string[] {
  return shownBlocks(text, blockStarts(text), 0, []).filter((b) => b.trim() !== "");
}

// The rendered blocks of one message (keyed by its id): TeX delimiters rewritten and what a
// cut-off end leaves open closed, blank blocks left out.
export function messageBlocks(key: string, text: string): string[] {
  const held = splits.get(key) ?? similarSplit(text);
  if (held?.text === text) {
    splits.delete(key);
    splits.set(key, held);
    return held.shown.filter((b) => b.trim() !== "");
  }
  let split: Split;
  const lastStart = held?.starts[held.starts.length - 1] ?? 0;
  if (
    held &&
    held.starts.length > 1 &&
    !CROSS_BLOCK.test(text) &&
    text.startsWith(held.text.slice(0, lastStart))
  ) {
    // Blocks before the last one cannot change when only text after them changes.
    const tail = blockStarts(text.slice(lastStart)).map((s) => s + lastStart);
    const starts = [...held.starts.slice(0, -1), ...tail];
    split = {
      text,
      starts,
      shown: shownBlocks(text, starts, held.starts.length - 1, held.shown),
    };
  } else {
    const starts = blockStarts(text);
    split = { text, starts, shown: shownBlocks(text, starts, 0, []) };
  }
  splits.delete(key);
  splits.set(key, split);
  if (splits.size > KEPT_SPLITS) {
    const oldest = splits.keys().next().value;
    if (oldest !== undefined) {
      splits.delete(oldest);
    }
  }
  return split.shown.filter((b) => b.trim() !== "");
}

// Texts this long are worth looking for under another key: the stored reply that takes the
// place of the streamed preview holds the same text under a new id.
const SHARED_FROM = 16_384;

function similarSplit(text: string): Split | undefined {
  if (text.length < SHARED_FROM) {
    return undefined;
  }
  let best: Split | undefined;
  for (const split of splits.values()) {
    const lastStart = split.starts[split.starts.length - 1] ?? 0;
    if (
      split.text.length >= SHARED_FROM &&
      lastStart > (best?.starts[best.starts.length - 1] ?? 0) &&
      text.startsWith(split.text.slice(0, lastStart))
    ) {
      best = split;
    }
  }
  return best;
}

export interface FencedCode {
  language: string;
  source: string;
}

const OPENING = /^(`{3,}|~{3,})[ \t]*([^\s`]*)[^\n]*$/;

// A block that is one fenced code block at the left margin, with its language and its code;
// such a block is drawn without the markdown renderer (it would only give the code back).
export function fencedCode(block: string): FencedCode | null {
  const lines = block.replace(/\s+$/, "").split("\n");
  const opening = OPENING.exec(lines[0] ?? "");
  if (!opening || lines.length < 2) {
    return null;
  }
  const fence = opening[1] ?? "";
  if (fence[0] === "`" && (lines[0] ?? "").slice(fence.length).includes("`")) {
    return null;
  }
  const closes = (line: string) => {
    const run = /^ {0,3}(`+|~+)\s*$/.exec(line)?.[1];
    return run !== undefined && run[0] === fence[0] && run.length >= fence.length;
  };
  const last = lines.length - 1;
  if (!closes(lines[last] ?? "")) {
    return null;
  }
  for (let i = 1; i < last; i++) {
    if (closes(lines[i] ?? "")) {
      return null;
    }
  }
  return { language: (opening[2] ?? "").toLowerCase(), source: lines.slice(1, last).join("\n") };
}

// The space, in rem, that the markdown rules put between two adjacent blocks (their margins
// collapse into the larger one); used where a long message is drawn in several pieces.
function margins(block: string): [number, number] {
  const head = block.trimStart();
  const heading = /^(#{1,6})\s/.exec(head);
  if (heading) {
    const level = heading[1]?.length ?? 3;
    return level === 1 ? [1.5, 0.5] : level === 2 ? [1.25, 0.5] : [1, 0.375];
  }
  if (/^(`{3,}|~{3,})/.test(head) || head.startsWith("|") || head.startsWith(">")) {
    return [0.75, 0.75];
  }
  if (/^\${2,}\s*$/m.test(head.split("\n")[0] ?? "")) {
    return [1.25, 1.25];
  }
  if (/^([-*_])(\s*\1){2,}\s*$/.test(head.split("\n")[0] ?? "")) {
    return [1.25, 1.25];
  }
  return [0, 0.75];
}

export function gapBetween(before: string, after: string): number {
  return Math.max(margins(before)[1], margins(after)[0]);
}

const heights = new Map<string, number>();

// A rough height in pixels of a block at the chat's width, until the drawn one is measured.
export function estimatedHeight(block: string, charsPerLine = 80): number {
  // A key of its own (a copy): a piece of a reply would hold the whole reply's text.
  const key = `h${block}`;
  const known = heights.get(key);
  if (known !== undefined) {
    return known;
  }
  let lines = 0;
  let height: number;
  if (/^(`{3,}|~{3,})/.test(block)) {
    for (let at = block.indexOf("\n"); at >= 0; at = block.indexOf("\n", at + 1)) {
      lines += 1;
    }
    height = lines * 16.7 + 40;
  } else {
    for (const line of block.split("\n")) {
      lines += Math.max(1, Math.ceil(line.length / charsPerLine));
    }
    height = lines * 22.75 + 12;
  }
  if (heights.size > 20_000) {
    heights.clear();
  }
  heights.set(key, height);
  return height;
}
