import { createElement, Fragment } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import Markdown from "react-markdown";
import rehypeKatex from "rehype-katex";
import rehypeRaw from "rehype-raw";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { describe, expect, it } from "vitest";
import { remarkBareAddresses } from "./linker";
import { renderMarkdown } from "./render";
import { rehypeInertOutput, safeHref, sanitizeSchema } from "./safety";
import { rehypeTaskLabels } from "./task-items";

const links = (url: string, key: string) =>
  key === "href" ? (safeHref(url) ?? undefined) : undefined;
const components = { h2: "h3" as const };

// The same text through react-markdown, with a pipeline made for it alone.
function alone(text: string): string {
  const math = text.includes("$$");
  return renderToStaticMarkup(
    createElement(Markdown, {
      children: text,
      remarkPlugins: [
        remarkGfm,
        remarkBareAddresses,
        ...(math ? [[remarkMath, { singleDollarTextMath: false }] as never] : []),
      ],
      rehypePlugins: [
        ...(text.includes("<") ? [rehypeRaw] : []),
        [rehypeSanitize, sanitizeSchema],
        rehypeInertOutput,
        rehypeTaskLabels,
        ...(math ? [[rehypeKatex, { throwOnError: false }] as never] : []),
      ],
      remarkRehypeOptions: { clobberPrefix: "" },
      urlTransform: links,
      components,
    }),
  );
}

const shared = (text: string) =>
  renderToStaticMarkup(createElement(Fragment, null, renderMarkdown(text, components, links)));

describe("the shared pipelines", () => {
  // In turn, so each pipeline reads texts after others: what one document defines stays in it.
  const texts = [
    "[a]: https://example.com/a\n\nsee [a] and [b][a]",
    "see [a] (defined in the block before)",
    "text[^1]\n\n[^1]: a note",
    "another[^1] without its note",
    "## head\n\n- [x] done\n- [ ] open `code`",
    "| a | b |\n| - | -: |\n| 1 | 2 |",
    "<b>bold</b> <script>alert(1)</script> <img src=https://example.com/i.png alt=pic>",
    "[bad](javascript:alert(1)) [mail](mailto:a@b.example) www.example.com",
    "$$\nx^2\n$$\n\nand <i>html</i> with math",
    "$$\n\\frac{a}{b}\n$$",
    "~~gone~~ plain again",
  ];

  it("draw each text as a pipeline made for it alone does", () => {
    for (const text of [...texts, ...texts]) {
      expect(shared(text), text).toBe(alone(text));
    }
  });

  it("keep nothing of one text for the next", () => {
    expect(shared(texts[0] ?? "")).toContain('href="https://example.com/a"');
    expect(shared(texts[1] ?? "")).not.toContain("href");
    expect(shared(texts[3] ?? "")).not.toContain("footnote");
  });
});
