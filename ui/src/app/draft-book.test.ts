import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DraftBook, useDraft } from "./draft-book";

describe("draft book", () => {
  it("draws a reader of one draft again only when that draft changes", () => {
    const book = new DraftBook();
    let draws = 0;
    const { result } = renderHook(() => {
      draws += 1;
      return useDraft(book, "conv_1");
    });
    expect(result.current).toBe("");
    const before = draws;
    act(() => book.set("conv_1", "hello"));
    expect(result.current).toBe("hello");
    expect(draws).toBe(before + 1);
    act(() => book.set("conv_1", "hello"));
    act(() => book.set("__draft__", "other"));
    expect(draws).toBe(before + 1);
    expect(book.get("__draft__")).toBe("other");
  });
});
