import { useEffect, useRef, type RefObject } from "react";

// What Tab can reach inside a surface, in document order.
const TABBABLE =
  "a[href], button:not([disabled]), input:not([disabled]):not([type='hidden']), " +
  "select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

export function tabbables(surface: HTMLElement): HTMLElement[] {
  return Array.from(surface.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) => !el.closest("[inert]") && el.getClientRects().length > 0,
  );
}

// Focuses the surface's marked first control, else its first tabbable, else the surface itself.
export function focusInto(surface: HTMLElement | null): boolean {
  if (!surface || !surface.isConnected) {
    return false;
  }
  const first = surface.querySelector<HTMLElement>("[data-autofocus]") ?? tabbables(surface)[0];
  (first ?? surface).focus({ preventScroll: true });
  return true;
}

// A modal surface: while `active` (the top one), Tab and Shift+Tab cycle inside it, and focus
// that drops to the page body (the focused control went away) comes back into it. On mount
// focus moves in; on unmount it goes back to the element focused before, when that is still in
// the page and focusable, else to `fallback()`. What lies below is made inert by the caller.
export function useModalFocus(
  surface: RefObject<HTMLElement | null>,
  active: boolean,
  fallback: () => HTMLElement | null,
): void {
  const fallbackRef = useRef(fallback);
  useEffect(() => {
    fallbackRef.current = fallback;
  });
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => {
      const back =
        opener && opener !== document.body && opener.isConnected && !opener.closest("[inert]")
          ? opener
          : null;
      if (back && !back.matches(":disabled")) {
        back.focus({ preventScroll: true });
        if (document.activeElement === back) {
          return;
        }
      }
      const below = fallbackRef.current();
      if (below && below.matches(TABBABLE)) {
        below.focus({ preventScroll: true });
      } else {
        focusInto(below);
      }
    };
  }, []);

  useEffect(() => {
    const el = surface.current;
    if (!active || !el) {
      return;
    }
    if (!el.contains(document.activeElement)) {
      focusInto(el);
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || event.defaultPrevented) {
        return;
      }
      const stops = tabbables(el);
      if (stops.length === 0) {
        event.preventDefault();
        el.focus({ preventScroll: true });
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0
          ? stops[stops.length - 1]
          : stops[at - 1]
        : at === -1 || at === stops.length - 1
          ? stops[0]
          : stops[at + 1];
      event.preventDefault();
      next?.focus();
    };
    // A control that unmounts while focused (a step that changes, a button that turns into
    // another) leaves focus on the body without any event.
    const lost = new MutationObserver(() => {
      if (document.activeElement === document.body || document.activeElement === null) {
        focusInto(el);
      }
    });
    lost.observe(el, { childList: true, subtree: true });
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      lost.disconnect();
    };
  }, [active, surface]);
}
