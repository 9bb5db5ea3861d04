import { useEffect, type RefObject } from "react";

// While open, a mouse press outside every given element, or the Escape key, calls close. The
// listeners exist only while open is true.
export function useDismiss(
  open: boolean,
  inside: RefObject<HTMLElement | null>[],
  close: () => void,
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
        close();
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
