import type { Element, ElementContent, Root } from "hast";
import { defaultSchema, type Options as Schema } from "rehype-sanitize";
import { SKIP, visit } from "unist-util-visit";

// The allow-list for rendered agent output: the renderer's default one, links limited to web,
// mail and phone addresses, and the math classes that the math step needs.
const SCHEMES = ["http", "https", "mailto", "tel"];

export const sanitizeSchema: Schema = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, href: SCHEMES, src: ["http", "https"], cite: SCHEMES },
  attributes: {
    ...defaultSchema.attributes,
    code: [["className", /^language-./, "math-inline", "math-display"]],
    span: [...(defaultSchema.attributes?.span ?? []), ["className", "math-inline"]],
    div: [...(defaultSchema.attributes?.div ?? []), ["className", "math-display"]],
  },
};

const SAFE_TARGET = /^(https?:|mailto:|tel:)/i;

// The header fields a mail link may fill in; others (attach, cc, bcc, ...) are dropped, so a
// link in agent output cannot have the mail program attach a file or copy someone in.
const MAIL_FIELDS = new Set(["subject", "body"]);

function safeMailto(url: string): string {
  const query = url.indexOf("?");
  if (query < 0) {
    return url;
  }
  const kept = url
    .slice(query + 1)
    .split("&")
    .filter((field) => {
      const name = field.split("=", 1)[0] ?? "";
      let decoded = name;
      try {
        decoded = decodeURIComponent(name);
      } catch {
        return false;
      }
      return MAIL_FIELDS.has(decoded.trim().toLowerCase());
    });
  const address = url.slice(0, query);
  return kept.length > 0 ? `${address}?${kept.join("&")}` : address;
}

// What a link may point at: a web, mail or phone address, or a place in the page; anything else
// (javascript:, data:, other schemes, relative paths) leaves the link without a target.
export function safeHref(url: string): string | null {
  const trimmed = url.trim();
  if (/^mailto:/i.test(trimmed)) {
    return safeMailto(trimmed);
  }
  if (trimmed.startsWith("#") || SAFE_TARGET.test(trimmed)) {
    return trimmed;
  }
  return null;
}

export function isRemote(url: string): boolean {
  return /^https?:/i.test(url.trim());
}

function text(value: string): ElementContent {
  return { type: "text", value };
}

// After sanitising: nothing of the output loads by itself, so an image becomes a plain link to
// its address (or its alternative text when it has no web address); in-page links point at the
// prefixed ids that the sanitiser gave their targets.
export function rehypeInertOutput() {
  return (tree: Root) => {
    visit(tree, "element", (node: Element, index, parent) => {
      if (node.tagName === "img" && parent && index !== undefined) {
        const src = typeof node.properties.src === "string" ? node.properties.src : "";
        const alt = typeof node.properties.alt === "string" ? node.properties.alt : "";
        const replacement: ElementContent = isRemote(src)
          ? {
              type: "element",
              tagName: "a",
              properties: { href: src },
              children: [text(alt || src)],
            }
          : text(alt);
        parent.children.splice(index, 1, replacement);
        return [SKIP, index + 1];
      }
      const href = node.properties.href;
      if (node.tagName === "a" && typeof href === "string" && href.startsWith("#")) {
        const id = href.slice(1);
        node.properties.href = id.startsWith("user-content-") ? href : `#user-content-${id}`;
      }
      return undefined;
    });
  };
}
