import { useEffect, type RefObject } from "react";

// While open, a mouse press outside every given element, or the Escape key, calls close. The
// listeners exist only while open is true. Escape is used up here, so a dialog under the popup
// stays open; with a trigger, Escape gives focus back to it.
export function useDismiss(
  open: boolean,
  inside: RefObject<HTMLElement | null>[],
  close: () => void,
  trigger?: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    if (!open) {
      return;
    }
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (!inside.some((ref) => ref.current && target && ref.current.contains(target))) {
        close();
      }
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        close();
        trigger?.current?.focus();
      }
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
    // The refs are stable; close may change identity on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, close]);
}

// Arrow keys, Home and End move focus among the popup's items (those matching `items`); returns
// whether the key was one of them.
export function moveAmongItems(
  event: { key: string; preventDefault: () => void },
  popup: HTMLElement | null,
  items: string,
): boolean {
  if (!popup || !["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) {
    return false;
  }
  const all = Array.from(popup.querySelectorAll<HTMLElement>(items));
  if (all.length === 0) {
    return false;
  }
  const at = all.indexOf(document.activeElement as HTMLElement);
  const last = all.length - 1;
  const next =
    event.key === "Home"
      ? 0
      : event.key === "End"
        ? last
        : event.key === "ArrowDown"
          ? at < 0 || at === last
            ? 0
            : at + 1
          : at <= 0
            ? last
            : at - 1;
  event.preventDefault();
  all[next]?.focus();
  return true;
}
