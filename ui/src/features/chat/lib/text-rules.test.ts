import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import rehypeRaw from "rehype-raw";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { describe, expect, it } from "vitest";
import {
  estimatedHeight,
  fencedCode,
  gapBetween,
  joinsNext,
  messageBlocks,
  renderedBlocks,
  splitBlocks,
} from "./blocks";
import { healMarkdown } from "./heal";
import { splitBareAddresses, type LinkPiece } from "./linker";
import { rewriteMathDelimiters } from "./math";

const u = (url: string): LinkPiece => ({ url });
const x = (text: string): LinkPiece => ({ text });

describe("splitBareAddresses", () => {
  it.each<[string, string, LinkPiece[]]>([
    ["plain text", "no address here", [x("no address here")]],
    [
      "right after Chinese text, cut at a CJK comma",
      "见https://a.cn/x，谢谢",
      [x("见"), u("https://a.cn/x"), x("，谢谢")],
    ],
    [
      "cut at a CJK full stop",
      "文档在http://docs.io/页面。",
      [x("文档在"), u("http://docs.io/页面"), x("。")],
    ],
    [
      "cut at a non-ASCII space",
      "see https://a.io/p\u3000next",
      [x("see "), u("https://a.io/p"), x("\u3000next")],
    ],
    ["cut at CJK brackets", "（https://a.io/z）", [x("（"), u("https://a.io/z"), x("）")]],
    [
      "www. gets https",
      "go www.example.org now",
      [x("go "), u("https://www.example.org"), x(" now")],
    ],
    ["inside parentheses", "(see https://a.io/b)", [x("(see "), u("https://a.io/b"), x(")")]],
    [
      "balanced parentheses stay",
      "https://en.wiki.org/Foo_(bar)",
      [u("https://en.wiki.org/Foo_(bar)")],
    ],
    [
      "balanced then unbalanced",
      "(https://w.org/A_(b))",
      [x("("), u("https://w.org/A_(b)"), x(")")],
    ],
    [
      "trailing punctuation leaves one by one",
      "at https://a.io/x?!.",
      [x("at "), u("https://a.io/x"), x("?!.")],
    ],
    [
      "quotes and brackets end it",
      "'https://a.io/q'] and \"https://b.io\"",
      [x("'"), u("https://a.io/q"), x("'] and \""), u("https://b.io"), x('"')],
    ],
    ["stops at < and >", "<https://a.io/t>", [x("<"), u("https://a.io/t"), x(">")]],
    [
      "a query keeps its inner punctuation",
      "https://a.io/s?q=1,2;3",
      [u("https://a.io/s?q=1,2;3")],
    ],
    ["too short stays text", "www. is not an address", [x("www. is not an address")]],
    ["bare scheme stays text", "http:// alone", [x("http:// alone")]],
    ["two in a row", "https://a.io https://b.io", [u("https://a.io"), x(" "), u("https://b.io")]],
  ])("%s", (_name, text, pieces) => {
    expect(splitBareAddresses(text)).toEqual(pieces);
  });
});

describe("rewriteMathDelimiters", () => {
  it.each([
    ["inline", "a \\(x^2\\) b", "a $$x^2$$ b"],
    ["display", "a \\[x^2\\] b", "a \n$$\nx^2\n$$\n b"],
    ["lazy: two inline formulas", "\\(a\\) and \\(b\\)", "$$a$$ and $$b$$"],
    ["across lines", "\\(a\nb\\)", "$$a\nb$$"],
    ["empty stays", "\\(\\) and \\[\\]", "\\(\\) and \\[\\]"],
    ["single dollars untouched", "costs $5 and $6", "costs $5 and $6"],
    ["inline before display", "\\[ \\(y\\) \\]", "\n$$\n $$y$$ \n$$\n"],
  ])("%s", (_name, text, rewritten) => {
    expect(rewriteMathDelimiters(text)).toBe(rewritten);
  });
});

describe("healMarkdown", () => {
  it.each([
    ["complete text is unchanged", "a **b** and `c`\n", "a **b** and `c`\n"],
    ["open code fence", "```ts\nconst a = 1;", "```ts\nconst a = 1;\n```"],
    ["open tilde fence keeps its length", "~~~~\nx\n", "~~~~\nx\n~~~~"],
    ["closed fence", "```\nx\n```\nafter", "```\nx\n```\nafter"],
    ["emphasis inside an open fence is code", "```\n**x", "```\n**x\n```"],
    ["open display math", "$$\nx^2", "$$\nx^2\n$$"],
    ["open bold", "some **bold", "some **bold**"],
    ["open italic", "an *idea", "an *idea*"],
    ["open underscore italic", "an _idea", "an _idea_"],
    ["snake_case is no emphasis", "call my_func now", "call my_func now"],
    ["a list bullet is no emphasis", "* item one\n* item", "* item one\n* item"],
    ["a lone star is no emphasis", "2 * 3", "2 * 3"],
    ["open strike", "was ~~wrong", "was ~~wrong~~"],
    ["open inline code", "run `npm i", "run `npm i`"],
    ["stars inside code spans do not count", "use `a*b` and **bold", "use `a*b` and **bold**"],
    ["open inline math", "so $$x+1", "so $$x+1$$"],
    ["nested emphasis closes inner first", "**bold *both", "**bold *both***"],
    ["an opener with nothing yet is dropped", "text **", "text"],
    ["link target under construction", "see [docs](https://a.io/pa", "see [docs](https://a.io/pa)"],
    ["only the last paragraph is healed", "a *b\n\nc **d", "a *b\n\nc **d**"],
    ["trailing spaces before the closer go", "**bold  ", "**bold**"],
  ])("%s", (_name, text, healed) => {
    expect(healMarkdown(text)).toBe(healed);
  });
});

describe("splitBlocks", () => {
  it.each<[string, string, string[]]>([
    ["paragraphs", "a\n\nb", ["a\n\n", "b"]],
    [
      "a fence with blank lines is one block",
      "x\n\n```\n1\n\n2\n```\n\ny",
      ["x\n\n", "```\n1\n\n2\n```\n\n", "y"],
    ],
    ["a loose list is one block", "- a\n\n- b\n\nend", ["- a\n\n- b\n\n", "end"]],
    ["display math is one block", "$$\na\n\nb\n$$", ["$$\na\n\nb\n$$"]],
    ["footnotes keep the text whole", "a[^1]\n\n[^1]: note", ["a[^1]\n\n[^1]: note"]],
    [
      "reference links keep the text whole",
      "[a][r]\n\n[r]: https://a.io",
      ["[a][r]\n\n[r]: https://a.io"],
    ],
  ])("%s", (_name, text, blocks) => {
    const got = splitBlocks(text);
    expect(got).toEqual(blocks);
    expect(got.join("")).toBe(text);
  });
});

// The markup of a markdown text, without the white space around its tags.
const markup = (text: string) =>
  renderToStaticMarkup(
    createElement(Markdown, {
      remarkPlugins: [remarkGfm, [remarkMath, { singleDollarTextMath: false }]],
      rehypePlugins: [rehypeRaw],
      children: text,
    }),
  ).replace(/\s*(<[^>]+>)\s*/g, "$1");

describe("splitBlocks keeps every construct whole", () => {
  it.each<[string, string, number]>([
    ["a loose list and its items' paragraphs", "- a\n\n  more of a\n\n- b\n\nafter", 2],
    ["an ordered list with a gap", "1. one\n\n2. two\n\n3) other kind", 1],
    ["a nested list with a gap", "- a\n  - b\n\n  - c\n- d\n\nend", 2],
    ["a list item's fence with a blank line", "- a\n\n  ```\n  x\n\n  y\n  ```\n\nend", 2],
    ["a fence right after a paragraph", "Here:\n```ts\nconst a = 1;\n\nconst b;\n```\nthen", 3],
    ["a fence right after a list item", "- a\n```\ncode\n```", 2],
    ["an unclosed fence", "text\n\n```\na\n\nb", 2],
    ["a longer closing fence and a tilde fence", "````\n```\n\n````\n\n~~~\n\n~~~", 2],
    ["a heading right after a paragraph", "text\n## Head\nbody", 3],
    ["a setext heading", "Title\n=====\n\ntext", 2],
    ["an HTML comment across blank lines", "<!-- a\n\nb -->\n\nafter", 2],
    ["a pre element across blank lines", "<pre>\nx\n\n```\ny\n</pre>\n\nafter", 2],
    ["a div whose lines look like a fence", "<div>\n```\nx\n```\ny\n</div>\n\nafter", 2],
    ["display math across blank lines", "$$\na\n\nb\n$$\nafter", 2],
    ["inline math on a line of its own", "$$x$$ and\n\nmore", 2],
    ["indented code across blank lines", "    a\n\n    b\n\nc", 2],
    ["block quotes and a table", "> a\n> b\n\n> c\n\n| h |\n| - |\n| v |\n\nend", 4],
    ["a thematic break after a list", "- a\n\n---\n\nb", 3],
  ])("%s", (_name, text, count) => {
    const blocks = splitBlocks(text);
    expect(blocks.join("")).toBe(text);
    expect(blocks.map(markup).join("")).toBe(markup(text));
    expect(blocks).toHaveLength(count);
  });
});

describe("a long paragraph of plain lines", () => {
  // Lines of 1 KB that mean nothing to markdown, as a base64 dump prints.
  const line = (n: number) => `${"+/="[n % 4] ?? ""}${n}`.padEnd(1024, "Qx9+/").replace(/.$/, "=");
  const lines = (from: number, count: number) =>
    Array.from({ length: count }, (_, i) => line(from + i)).join("\n");

  it("is cut at its lines into pieces that render as its lines and join without a gap", () => {
    const text = `intro\n\n${lines(0, 9)}\n\nafter`;
    const blocks = splitBlocks(text);
    expect(blocks.join("")).toBe(text);
    expect(blocks.length).toBeGreaterThan(4);
    const pieces = blocks.slice(1, -1);
    expect(pieces.map((b) => markup(b)).join("")).toBe(
      pieces.map((b) => `<p>${b.trim()}</p>`).join(""),
    );
    for (let i = 0; i + 1 < pieces.length; i++) {
      expect(joinsNext(pieces[i] ?? "", pieces[i + 1])).toBe(true);
      expect(gapBetween(pieces[i] ?? "", pieces[i + 1] ?? "")).toBe(0);
    }
    expect(joinsNext(blocks[0] ?? "", blocks[1])).toBe(false);
    expect(joinsNext(pieces.at(-1) ?? "", blocks.at(-1))).toBe(false);
    expect(gapBetween(pieces.at(-1) ?? "", blocks.at(-1) ?? "")).toBe(0.75);
  });

  it.each<[string, string]>([
    ["a heading's underline", "\n====="],
    ["a thematic break or underline", "\n---"],
    ["a line with markup", "\nmore **bold**"],
    ["a table's rule", "\n| --- |"],
    ["a lone plus", "\n+"],
  ])("is one block again once %s joins it", (_name, tail) => {
    const text = lines(0, 6) + tail;
    expect(splitBlocks(text)).toEqual([text]);
    expect(messageBlocks("plain-then-other", lines(0, 6))).toHaveLength(3);
    expect(messageBlocks("plain-then-other", text)).toEqual(renderedBlocks(text));
  });

  it.each<[string, string]>([
    ["one that starts with markup", "**a**\n"],
    ["a list item's", "- item\n"],
    ["a quote's", "> quote\n"],
    ["an indented one", "    "],
  ])("is left whole in %s paragraph", (_name, head) => {
    const text = head + lines(0, 6);
    expect(splitBlocks(text)).toEqual([text]);
  });

  it("streamed line by line gives the blocks of its whole text at every step", () => {
    let text = "# Dump\n\n";
    for (let i = 0; i < 12; i++) {
      text += line(i) + "\n";
      expect(messageBlocks("plain-stream", text)).toEqual(renderedBlocks(text));
    }
    text += "===\n";
    expect(messageBlocks("plain-stream", text)).toEqual(renderedBlocks(text));
    expect(renderedBlocks(text)).toHaveLength(2);
  });
});

describe("estimatedHeight", () => {
  const code = (line: string) => "```\n" + line + "\n```";
  it.each<[string, string, string, "same" | "taller"]>([
    ["prose wraps at the width", "x".repeat(200), "x".repeat(80), "taller"],
    ["code lines do not wrap", code("x".repeat(300)), code("x"), "same"],
    ["each code line counts", code("a\nb\nc"), code("a"), "taller"],
    ["a blank line adds a gap", "a\n\nb", "a\nb", "taller"],
    ["a table's rule row adds nothing", "| a |\n| - |\n| b |", "| a |\n| b |", "same"],
  ])("%s", (_name, text, other, relation) => {
    const [a, b] = [estimatedHeight(text, 88), estimatedHeight(other, 88)];
    if (relation === "same") {
      expect(a).toBe(b);
    } else {
      expect(a).toBeGreaterThan(b);
    }
  });

  it("a narrower column wraps prose into more lines", () => {
    expect(estimatedHeight("word ".repeat(60), 40)).toBeGreaterThan(
      estimatedHeight("word ".repeat(60), 120),
    );
  });
});

describe("messageBlocks", () => {
  it("a growing reply gives the blocks of its whole text, healed at its end", () => {
    const steps = [
      "# Plan\n\nfirst **bold",
      "# Plan\n\nfirst **bold** done\n\n```ts\nconst a",
      "# Plan\n\nfirst **bold** done\n\n```ts\nconst a = 1;\n```\n\n\\(x\\) and [r]: no",
      "something else entirely",
    ];
    for (const text of steps) {
      expect(messageBlocks("grow", text)).toEqual(renderedBlocks(text));
    }
    expect(renderedBlocks(steps[0] ?? "")).toEqual(["# Plan\n\n", "first **bold**"]);
    expect(renderedBlocks(steps[1] ?? "").at(-1)).toBe("```ts\nconst a\n```");
  });

  it("a text that gains a reference definition is whole again", () => {
    messageBlocks("refs", "[a][r]\n\nb\n\nc");
    expect(messageBlocks("refs", "[a][r]\n\nb\n\nc\n\n[r]: https://a.io")).toEqual([
      "[a][r]\n\nb\n\nc\n\n[r]: https://a.io",
    ]);
  });
});

describe("fencedCode", () => {
  it.each<[string, string, ReturnType<typeof fencedCode>]>([
    [
      "a fence with its language",
      "```TS\nlet a;\n\nlet b;\n```\n\n",
      { language: "ts", source: "let a;\n\nlet b;" },
    ],
    ["a tilde fence", "~~~\nx\n~~~~", { language: "", source: "x" }],
    ["no language, empty code", "```\n```", { language: "", source: "" }],
    ["text after the fence", "```\nx\n```\nmore", null],
    ["a shorter closer", "````\nx\n```", null],
    ["another fence kind", "```\nx\n~~~", null],
    ["a closer inside", "```\nx\n```\ny\n```", null],
    ["an indented fence", "  ```\nx\n```", null],
    ["a paragraph", "just text", null],
  ])("%s", (_name, block, code) => {
    expect(fencedCode(block)).toEqual(code);
  });
});

describe("gapBetween", () => {
  it.each<[string, string, string, number]>([
    ["paragraphs", "a\n\n", "b", 0.75],
    ["a paragraph before a section heading", "a\n\n", "## H", 1.25],
    ["a heading before a paragraph", "# H\n\n", "a", 0.5],
    ["code before a paragraph", "```\nx\n```\n\n", "a", 0.75],
  ])("%s", (_name, before, after, rem) => {
    expect(gapBetween(before, after)).toBe(rem);
  });
});
