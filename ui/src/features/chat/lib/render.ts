import type { Element, Nodes, Root } from "hast";
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { ReactElement } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import rehypeKatex from "rehype-katex";
import rehypeRaw from "rehype-raw";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified, type PluggableList } from "unified";
import { visit } from "unist-util-visit";
import { VFile } from "vfile";
import { remarkBareAddresses } from "./linker";
import { rehypeInertOutput, sanitizeSchema } from "./safety";
import { rehypeTaskLabels } from "./task-items";

// The markdown renderer: text -> mdast -> hast -> React elements.
//
// Its steps, each only where a block can need it: math where "$$" occurs (the TeX delimiters are
// rewritten to it first), raw HTML where "<" occurs. A step left out would find nothing to do in
// the block. Each of the four kinds of pipeline is made and frozen once: making one sets up every
// syntax extension again, which cost more than reading a short block.

const mathStep = [remarkMath, { singleDollarTextMath: false }];
const katexStep = [
  rehypeKatex,
  { throwOnError: false, errorColor: "hsl(var(--muted-foreground))" },
];

function pipeline(math: boolean, raw: boolean) {
  const remarkPlugins = [remarkGfm, remarkBareAddresses, ...(math ? [mathStep] : [])];
  const rehypePlugins = [
    ...(raw ? [rehypeRaw] : []),
    [rehypeSanitize, sanitizeSchema],
    rehypeInertOutput,
    rehypeTaskLabels,
    ...(math ? [katexStep] : []),
  ];
  return (
    unified()
      .use(remarkParse)
      .use(remarkPlugins as PluggableList)
      // Raw HTML is carried into the tree (rehype-raw reads it where the text has any; the
      // sanitiser runs after it); the sanitiser prefixes ids itself, so remark-rehype adds none.
      .use(remarkRehype, { allowDangerousHtml: true, clobberPrefix: "" })
      .use(rehypePlugins as PluggableList)
      .freeze()
  );
}

type Pipeline = ReturnType<typeof pipeline>;
const pipelines = new Map<number, Pipeline>();

function pipelineFor(text: string): Pipeline {
  const math = text.includes("$$");
  const raw = text.includes("<");
  const key = (math ? 1 : 0) + (raw ? 2 : 0);
  let made = pipelines.get(key);
  if (!made) {
    made = pipeline(math, raw);
    pipelines.set(key, made);
  }
  return made;
}

// The names of the attributes that can hold a URL, listed once rather than for every element.
const URL_KEYS = Object.keys(urlAttributes);

// `urlTransform` decides each URL attribute of an element (an empty result drops it).
export type UrlTransform = (url: string, key: string, node: Element) => string | null | undefined;

// Raw HTML that no step read is drawn as its text; every URL attribute goes through
// `urlTransform`.
function finish(tree: Root, urlTransform: UrlTransform) {
  visit(tree, (node: Nodes, index, parent) => {
    if (node.type === "raw" && parent && typeof index === "number") {
      parent.children[index] = { type: "text", value: node.value };
      return index;
    }
    if (node.type === "element") {
      for (const key of URL_KEYS) {
        if (!Object.hasOwn(node.properties, key)) {
          continue;
        }
        const tags = urlAttributes[key];
        if (tags === null || tags?.includes(node.tagName)) {
          const value = node.properties[key];
          node.properties[key] = urlTransform(value ? String(value) : "", key, node) ?? undefined;
        }
      }
    }
    return undefined;
  });
}

// The elements of one markdown text, with `components` drawing the elements they name.
export function renderMarkdown(
  text: string,
  components: Partial<Components>,
  urlTransform: UrlTransform,
): ReactElement {
  const processor = pipelineFor(text);
  const file = new VFile(text);
  const tree = processor.runSync(processor.parse(file), file) as Root;
  finish(tree, urlTransform);
  return toJsxRuntime(tree, {
    Fragment,
    components,
    ignoreInvalidStyle: true,
    jsx: jsx as never,
    jsxs: jsxs as never,
    passKeys: true,
    passNode: true,
  }) as ReactElement;
}
