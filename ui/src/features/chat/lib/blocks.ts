import { healMarkdown } from "./heal";
import { rewriteMathDelimiters } from "./math";

// Footnotes and reference links tie blocks together, so such a text stays whole.
const CROSS_BLOCK = /^ {0,3}\[[^\]\n]+\]:/m;

const BLANK = /^[ \t]*$/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const CODE_FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const CODE_CLOSER = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const MATH_FENCE = /^( {0,3})(\${2,})(.*)$/;
const MATH_CLOSER = /^ {0,3}(\${2,})[ \t]*$/;
// Container marks before a line's own content, for telling where raw HTML starts.
const CONTAINERS = /^(?:[ \t]*(?:>|[-+*](?=[ \t])|\d{1,9}[.)](?=[ \t])))*[ \t]*/;
// HTML blocks that run across blank lines, up to their end mark.
const RAW_HTML: [RegExp, RegExp][] = [
  [/^<(?:script|pre|style|textarea)(?=[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^<!--/, /-->/],
  [/^<\?/, /\?>/],
  [/^<!\[CDATA\[/, /\]\]>/],
  [/^<![A-Za-z]/, />/],
];

// A line that means nothing to markdown but text: letters, digits and base64's "+/=", but not a
// lone "+" (an empty list item) or a run of "=" (a heading's underline).
const PLAIN_LINE = /^(?!\+$|=+$)[A-Za-z0-9+/=]+$/;
// A paragraph of such lines alone (a base64 dump, a line of hex) is cut after this many
// characters, at the start of a line, into blocks drawn without a gap: each renders as the
// same text would, and a long one is no longer parsed and laid out whole at every step.
const PLAIN_PIECE = 2048;

// Whether the block that starts at `at` goes on a paragraph of plain lines (see PLAIN_LINE): such
// a block and the one before it are one paragraph, drawn without a gap between them.
export function continuesParagraph(text: string, at: number): boolean {
  if (at <= 0 || text[at - 1] !== "\n") {
    return false;
  }
  const before = text.lastIndexOf("\n", at - 2) + 1;
  const feed = text.indexOf("\n", at);
  return (
    PLAIN_LINE.test(text.slice(before, at - 1)) &&
    PLAIN_LINE.test(text.slice(at, feed < 0 ? text.length : feed))
  );
}

interface Fence {
  mark: string;
  closer: RegExp;
  // At the left margin and outside HTML: the block ends with its closing line.
  top: boolean;
}

// The offsets at which the text's top-level blocks start (the first is 0); each block runs with
// the blank lines after it up to the next start. Read line by line: a block starts at a line at
// the left margin after a blank line (a list goes on with its next item), at a code fence or ATX
// heading at the left margin, and after such a heading or the closing line of such a fence;
// never inside a code fence, display math or an HTML block. A long paragraph of plain lines is
// cut at its lines (see PLAIN_PIECE) until a line of another kind joins it. Where the markdown is
// unclear the blocks come out larger, never cut through a construct: a block is always rendered
// the way the whole text would render it.
function blockStarts(text: string): number[] {
  if (CROSS_BLOCK.test(text)) {
    return [0];
  }
  const starts = [0];
  let content = false; // the current block has a non-blank line
  let blankBefore = false;
  let list = false; // the current block began with a list item
  let html = false; // a line since the last blank one began with "<"
  let ended = false; // the current block ended with its last line
  let fence: Fence | null = null;
  let raw: RegExp | null = null;
  // The current paragraph has only plain lines: where its cuts begin in `starts`, and the
  // characters since the last one.
  let plain = false;
  let plainCuts = 0;
  let plainChars = 0;
  for (let at = 0; at < text.length;) {
    const feed = text.indexOf("\n", at);
    const next = feed < 0 ? text.length : feed + 1;
    const line = text.slice(at, feed < 0 ? text.length : feed);
    const lineAt = at;
    at = next;
    if (fence) {
      const closing = fence.closer.exec(line)?.[1];
      if (
        closing !== undefined &&
        closing[0] === fence.mark[0] &&
        closing.length >= fence.mark.length
      ) {
        ended = fence.top;
        fence = null;
      }
      continue;
    }
    if (raw) {
      if (raw.test(line)) {
        raw = null;
      }
      continue;
    }
    if (BLANK.test(line)) {
      blankBefore = true;
      html = false;
      plain = false;
      continue;
    }
    const plainLine = PLAIN_LINE.test(line);
    if (plain && !blankBefore) {
      if (!plainLine) {
        // A line of another kind may make the paragraph something else (a heading's underline):
        // it is one block again.
        starts.length = plainCuts;
        plain = false;
      } else {
        if (plainChars >= PLAIN_PIECE) {
          starts.push(lineAt);
          plainChars = 0;
        }
        plainChars += line.length + 1;
        continue;
      }
    }
    const margin = line[0] !== " " && line[0] !== "\t";
    const code = CODE_FENCE.exec(line);
    const codeFence = code !== null && (code[2]?.[0] !== "`" || !(code[3] ?? "").includes("`"));
    const heading = margin && HEADING.test(line);
    const starting =
      content &&
      (ended ||
        (blankBefore && margin && !(list && LIST_ITEM.test(line))) ||
        (!blankBefore && margin && !html && (codeFence || heading)));
    if (starting) {
      starts.push(lineAt);
    }
    if (starting || !content) {
      list = LIST_ITEM.test(line);
      html = false;
      plain = plainLine;
      plainCuts = starts.length;
      plainChars = line.length + 1;
    }
    content = true;
    blankBefore = false;
    ended = false;
    const own = line.replace(CONTAINERS, "");
    if (own.startsWith("<")) {
      html = true;
      for (const [open, close] of RAW_HTML) {
        const opened = open.exec(own);
        if (opened) {
          raw = close.test(own.slice(opened[0].length)) ? null : close;
          break;
        }
      }
      if (raw) {
        continue;
      }
    }
    if (codeFence && code) {
      fence = { mark: code[2] ?? "```", closer: CODE_CLOSER, top: margin && !html };
      continue;
    }
    const math = MATH_FENCE.exec(line);
    if (math && !(math[3] ?? "").includes("$$")) {
      fence = { mark: math[2] ?? "$$", closer: MATH_CLOSER, top: margin && !html };
      continue;
    }
    ended = heading && !html;
  }
  return starts;
}

function cut(text: string, starts: number[]): string[] {
  return starts.map((start, i) => text.slice(start, starts[i + 1] ?? text.length));
}

// The text cut into its top-level blocks, each with the blank lines before the next; joined
// they give the text back.
export function splitBlocks(text: string): string[] {
  return cut(text, blockStarts(text)).filter((b) => /\S/.test(b));
}

// A copy of a text that holds nothing else: a part cut from a reply would keep the whole reply,
// and a streamed reply is a new text at each step.
export function ownText(text: string): string {
  return (" " + text).slice(1);
}

interface Split {
  text: string;
  starts: number[];
  // Each block as it is rendered: TeX delimiters rewritten; the last one healed. Blank blocks
  // are left out of `blocks`, and `heights` are their estimates.
  shown: string[];
  blocks: string[];
  // Estimates of the blocks at a width of `chars` characters, made when first asked for.
  heights: number[] | null;
  chars: number;
  // The space before each block (see gapBetween), made when first asked for.
  gaps: number[] | null;
}

function withBlocks(text: string, starts: number[], shown: string[]): Split {
  const blocks = shown.filter((b) => /\S/.test(b));
  return { text, starts, shown, blocks, heights: null, chars: 0, gaps: null };
}

function shownBlocks(text: string, starts: number[], from: number, kept: string[]): string[] {
  const shown = kept.slice(0, from);
  for (let i = from; i < starts.length; i++) {
    const raw = text.slice(starts[i], starts[i + 1] ?? text.length);
    const math = rewriteMathDelimiters(raw);
    shown.push(ownText(i === starts.length - 1 ? healMarkdown(math) : math));
  }
  return shown;
}

// The rendered blocks of a text, without keeping anything.
export function renderedBlocks(text: string): string[] {
  return shownBlocks(text, blockStarts(text), 0, []).filter((b) => /\S/.test(b));
}

// The last split of each recent message: a reply that grows is read again from the start of its
// last blocks only, and an unchanged text is not read again at all. Long texts are kept for the
// few messages last asked for, so a chat that is no longer shown does not stay in memory.
const splits = new Map<string, Split>();
const KEPT_SPLITS = 600;
const KEPT_LONG = 4;
// Texts this long are worth looking for under another key: the stored reply that takes the
// place of the streamed preview holds the same text under a new id.
const SHARED_FROM = 16_384;

function keep(key: string, split: Split) {
  splits.delete(key);
  splits.set(key, split);
  let long = 0;
  for (const [k, held] of [...splits].reverse()) {
    if (held.text.length >= SHARED_FROM && ++long > KEPT_LONG) {
      splits.delete(k);
    }
  }
  if (splits.size > KEPT_SPLITS) {
    const oldest = splits.keys().next().value;
    if (oldest !== undefined) {
      splits.delete(oldest);
    }
  }
}

function splitOf(key: string, text: string): Split {
  const held = splits.get(key) ?? similarSplit(text);
  if (held?.text === text) {
    if (splits.get(key) !== held) {
      keep(key, held);
    } else {
      splits.delete(key);
      splits.set(key, held);
    }
    return held;
  }
  let split: Split;
  // The last block may end differently and its first line may have grown, so the reading
  // starts again at the block before it, whose first line is whole, or at the start of the
  // paragraph of plain lines it goes on (a line of another kind makes that one block again).
  let from = held ? held.starts.length - 2 : -1;
  while (held && from > 0 && continuesParagraph(text, held.starts[from] ?? 0)) {
    from--;
  }
  const fromStart = held?.starts[from];
  const lastStart = held?.starts[held.starts.length - 1] ?? 0;
  if (
    held &&
    fromStart !== undefined &&
    from > 0 &&
    text.startsWith(held.text.slice(0, lastStart)) &&
    !CROSS_BLOCK.test(text.slice(fromStart))
  ) {
    const tail = blockStarts(text.slice(fromStart)).map((s) => s + fromStart);
    const starts = held.starts.slice(0, from).concat(tail);
    split = withBlocks(text, starts, shownBlocks(text, starts, from, held.shown));
    // The blocks it had before the ones read again keep their estimates.
    let kept = 0;
    for (let i = 0; i < from; i++) {
      if (/\S/.test(held.shown[i] ?? "")) {
        kept++;
      }
    }
    split.heights = held.heights?.slice(0, kept) ?? null;
    split.chars = held.chars;
    split.gaps = held.gaps?.slice(0, kept) ?? null;
  } else {
    const starts = blockStarts(text);
    split = withBlocks(text, starts, shownBlocks(text, starts, 0, []));
  }
  keep(key, split);
  return split;
}

// The rendered blocks of one message (keyed by its id): TeX delimiters rewritten and what a
// cut-off end leaves open closed, blank blocks left out.
export function messageBlocks(key: string, text: string): string[] {
  return splitOf(key, text).blocks;
}

// The same blocks with a rough height in pixels of each, drawn `chars` characters wide, and the
// space in rem before each (0 before the first).
export function estimatedBlocks(
  key: string,
  text: string,
  chars: number,
): { blocks: string[]; heights: number[]; gaps: number[] } {
  const split = splitOf(key, text);
  if (split.chars !== chars) {
    split.heights = [];
    split.chars = chars;
  }
  const heights = split.heights ?? [];
  for (let i = heights.length; i < split.blocks.length; i++) {
    heights.push(estimatedHeight(split.blocks[i] ?? "", chars));
  }
  split.heights = heights;
  const gaps = split.gaps ?? [];
  for (let i = gaps.length; i < split.blocks.length; i++) {
    gaps.push(i === 0 ? 0 : gapBetween(split.blocks[i - 1] ?? "", split.blocks[i] ?? ""));
  }
  split.gaps = gaps;
  return { blocks: split.blocks, heights, gaps };
}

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
  const start = block.search(/\S/);
  const feed = block.indexOf("\n", start);
  const head = block.slice(Math.max(start, 0), feed < 0 ? block.length : feed);
  const heading = /^(#{1,6})(?:\s|$)/.exec(head);
  if (heading) {
    const level = heading[1]?.length ?? 3;
    return level === 1 ? [1.5, 0.5] : level === 2 ? [1.25, 0.5] : [1, 0.375];
  }
  if (/^(`{3,}|~{3,})/.test(head) || head.startsWith("|") || head.startsWith(">")) {
    return [0.75, 0.75];
  }
  if (/^\${2,}\s*$/.test(head)) {
    return [1.25, 1.25];
  }
  if (/^([-*_])(\s*\1){2,}\s*$/.test(head)) {
    return [1.25, 1.25];
  }
  return [0, 0.75];
}

export function gapBetween(before: string, after: string): number {
  if (joinsNext(before, after)) {
    return 0;
  }
  return Math.max(margins(before)[1], margins(after)[0]);
}

// Whether two adjacent blocks are pieces of one paragraph of plain lines (see PLAIN_LINE),
// drawn without a gap.
export function joinsNext(before: string, after: string | undefined): boolean {
  if (after === undefined || !before.endsWith("\n")) {
    return false;
  }
  const last = before.slice(before.lastIndexOf("\n", before.length - 2) + 1, -1);
  const feed = after.indexOf("\n");
  return PLAIN_LINE.test(last) && PLAIN_LINE.test(feed < 0 ? after : after.slice(0, feed));
}

// What the markdown rules draw, in pixels, for the estimates below (14px text).
const PROSE_LINE = 22.75;
const CODE_LINE = 16.66;
const CODE_FRAME = 51; // header, padding and border of a code block
const BLOCK_GAP = 12;
const TABLE_ROW = 34;
const CHAR_WIDTH = 7.1;

// How many characters of 14px text fit on a line `width` pixels wide.
export function charsPerLine(width: number): number {
  return Math.max(20, Math.floor(width / CHAR_WIDTH));
}

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING_LINE = /^ {0,3}(#{1,6})[ \t]/;
const TABLE_LINE = /^ {0,3}\|/;
const TABLE_RULE = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;

// A rough height in pixels of markdown text drawn `chars` characters wide, until the drawn
// one is measured: prose lines wrap, code lines do not, with the frames and gaps of the
// markdown rules.
export function estimatedHeight(text: string, chars = 88): number {
  let height = 0;
  let fence = "";
  let gap = false;
  for (let at = 0; at <= text.length;) {
    const feed = text.indexOf("\n", at);
    const end = feed < 0 ? text.length : feed;
    const line = text.slice(at, end);
    at = end + 1;
    if (fence) {
      if (line.trimStart().startsWith(fence)) {
        fence = "";
      } else {
        height += CODE_LINE;
      }
      continue;
    }
    if (line.trim() === "") {
      gap = height > 0;
      continue;
    }
    if (gap) {
      height += BLOCK_GAP;
      gap = false;
    }
    const opening = FENCE_LINE.exec(line);
    if (opening) {
      fence = opening[1] ?? "```";
      height += CODE_FRAME + (height > 0 ? BLOCK_GAP : 0);
      continue;
    }
    const heading = HEADING_LINE.exec(line);
    if (heading) {
      const level = heading[1]?.length ?? 3;
      height += level === 1 ? 31 : level === 2 ? 30 : 26;
      continue;
    }
    if (TABLE_LINE.test(line)) {
      height += TABLE_RULE.test(line) ? 0 : TABLE_ROW;
      continue;
    }
    height += Math.max(1, Math.ceil(line.length / chars)) * PROSE_LINE;
  }
  return Math.round(height);
}
