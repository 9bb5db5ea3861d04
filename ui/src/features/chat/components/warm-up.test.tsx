import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "@/strings";
import { MarkdownWarmUp, WARM_UP_AFTER_MS } from "./warm-up";

afterEach(() => vi.useRealTimers());

describe("MarkdownWarmUp", () => {
  it("draws the sample reply once, hidden from sight and from assistive technology, then removes it", () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
    });
    const { container } = render(
      <I18nProvider>
        <MarkdownWarmUp />
      </I18nProvider>,
    );
    expect(container.innerHTML).toBe("");
    act(() => vi.advanceTimersByTime(WARM_UP_AFTER_MS));
    const drawn = container.firstElementChild as HTMLElement;
    expect(drawn.getAttribute("aria-hidden")).toBe("true");
    expect(drawn.hasAttribute("inert")).toBe(true);
    expect(drawn.style.visibility).toBe("hidden");
    // Every kind of block, in the still and in the streaming state.
    expect(drawn.querySelectorAll(".markdown-body")).toHaveLength(2);
    for (const kind of ["h1", "h4", "strong", "em", "table", "blockquote", "pre", ".katex"]) {
      expect(drawn.querySelectorAll(`.markdown-body ${kind}`).length, kind).toBeGreaterThanOrEqual(
        2,
      );
    }
    act(() => vi.advanceTimersByTime(100));
    expect(container.innerHTML).toBe("");
    act(() => vi.advanceTimersByTime(60_000));
    expect(container.innerHTML).toBe("");
  });
});
