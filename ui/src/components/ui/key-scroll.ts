import type { KeyboardEvent } from "react";

// Of a page, what PageUp and PageDown move: most of the view, so a line stays in sight.
const PAGE_SHARE = 0.9;

const EDITABLE = "input, textarea, select, [contenteditable]";

// PageUp, PageDown, Home and End on a scrolling region (or on something in it that is not a
// text field) jump at once, whatever the region's scroll-behavior says. Returns which way the
// view went: "up" for PageUp and Home, "end" for End, "down" for PageDown, null for other keys.
export function scrollForKey(
  event: KeyboardEvent<HTMLElement>,
  region: HTMLElement,
): "up" | "down" | "end" | null {
  if (event.altKey || event.ctrlKey || event.metaKey) {
    return null;
  }
  const target = event.target as HTMLElement;
  if (target !== region && target.closest(EDITABLE)) {
    return null;
  }
  const page = Math.max(1, Math.floor(region.clientHeight * PAGE_SHARE));
  const bottom = region.scrollHeight - region.clientHeight;
  let top: number;
  let way: "up" | "down" | "end";
  switch (event.key) {
    case "PageUp":
      top = region.scrollTop - page;
      way = "up";
      break;
    case "PageDown":
      top = region.scrollTop + page;
      way = "down";
      break;
    case "Home":
      top = 0;
      way = "up";
      break;
    case "End":
      top = bottom;
      way = "end";
      break;
    default:
      return null;
  }
  event.preventDefault();
  region.scrollTo({ top: Math.max(0, Math.min(bottom, top)), behavior: "instant" });
  return way;
}
