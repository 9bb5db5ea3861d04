import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath);

// Footnotes and reference links tie blocks together, so such a text stays whole.
const CROSS_BLOCK = /^ {0,3}\[[^\]\n]+\]:/m;

// The text cut into its top-level blocks, each with the blank lines before the next; joined
// they give the text back.
export function splitBlocks(text: string): string[] {
  if (CROSS_BLOCK.test(text)) {
    return [text];
  }
  const tree = parser.parse(text);
  const blocks: string[] = [];
  let from = 0;
  for (let i = 1; i < tree.children.length; i++) {
    const start = tree.children[i]?.position?.start.offset;
    if (start === undefined) {
      return [text];
    }
    blocks.push(text.slice(from, start));
    from = start;
  }
  blocks.push(text.slice(from));
  return blocks.filter((b) => b.trim() !== "");
}
