import type { Element, ElementContent, Root } from "hast";
import { visit } from "unist-util-visit";

// The item's own text: its lists are items of their own.
function ownText(nodes: ElementContent[]): string {
  let out = "";
  for (const node of nodes) {
    if (node.type === "text") {
      out += node.value;
    } else if (node.type === "element" && node.tagName !== "ul" && node.tagName !== "ol") {
      out += ownText(node.children);
    }
  }
  return out;
}

function isCheckbox(node: ElementContent): node is Element {
  return node.type === "element" && node.tagName === "input" && node.properties.type === "checkbox";
}

// A task-list item's checkbox is named by the item's text and stays read-only: the list is a
// record of what the agent reports, not a form.
export function rehypeTaskLabels() {
  return (tree: Root) => {
    visit(tree, "element", (node: Element) => {
      if (node.tagName !== "li") {
        return;
      }
      const paragraph = node.children.find(
        (c): c is Element => c.type === "element" && c.tagName === "p",
      );
      const box = node.children.find(isCheckbox) ?? paragraph?.children.find(isCheckbox);
      if (!box) {
        return;
      }
      const label = ownText(node.children).replace(/\s+/g, " ").trim();
      box.properties.disabled = true;
      if (label) {
        box.properties.ariaLabel = label;
      }
    });
  };
}
