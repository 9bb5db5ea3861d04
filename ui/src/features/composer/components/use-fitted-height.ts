import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// What a text box inherits that decides where its lines wrap.
const INHERITED = ["letterSpacing", "wordSpacing", "textTransform", "tabSize"] as const;

function newMirror(): HTMLTextAreaElement {
  const copy = document.createElement("textarea");
  copy.setAttribute("aria-hidden", "true");
  copy.tabIndex = -1;
  copy.readOnly = true;
  return copy;
}

// The box's height for `text` as a CSS length, read off `copy`.
function measuredHeight(el: HTMLTextAreaElement, copy: HTMLTextAreaElement, text: string): string {
  if (!copy.isConnected) {
    el.ownerDocument.body.append(copy);
  }
  copy.className = el.className;
  copy.rows = el.rows;
  const style = getComputedStyle(el);
  copy.style.cssText =
    "position:fixed;top:0;left:-10000px;visibility:hidden;pointer-events:none;height:auto;" +
    `width:${el.offsetWidth}px`;
  for (const name of INHERITED) {
    copy.style[name] = style[name];
  }
  copy.value = text;
  return `${copy.scrollHeight + 2}px`;
}

// Keeps a text box as tall as its text, between its CSS minimum and maximum: 2 px more than the
// box's own height at `height: auto`. The height is measured on a hidden copy of the box, fixed
// outside the view: collapsing the box itself to measure it lays out and repaints everything
// around it on every keystroke (in WebKitGTK without compositing that repaint, with the shadows
// under it, took ~25 ms a key). The copy sits outside the page's main element, so the box stays
// the one text box there.
export function useFittedHeight(boxRef: RefObject<HTMLTextAreaElement | null>, text: string): void {
  const mirrorRef = useRef<HTMLTextAreaElement | null>(null);
  useEffect(
    () => () => {
      mirrorRef.current?.remove();
      mirrorRef.current = null;
    },
    [],
  );
  useLayoutEffect(() => {
    const el = boxRef.current;
    if (!el) {
      return;
    }
    mirrorRef.current ??= newMirror();
    const height = measuredHeight(el, mirrorRef.current, text);
    if (el.style.height !== height) {
      el.style.height = height;
    }
  }, [boxRef, text]);
}
