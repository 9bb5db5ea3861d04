import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ErrorBoundary, errorReport } from "./error-boundary";

let fail = true;
function Flaky() {
  if (fail) {
    throw new Error("boom");
  }
  return <p>fine</p>;
}

describe("ErrorBoundary", () => {
  it("shows the fixed screen, logs with its tag, copies the report and retries", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    fail = true;
    render(
      <ErrorBoundary>
        <Flaky />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { name: "界面渲染出错，已阻止白屏" })).toBeTruthy();
    expect(screen.getByText("下面是具体错误信息，可点击「复制错误」反馈。")).toBeTruthy();
    expect(log.mock.calls.some((c) => c[0] === "[ErrorBoundary] 渲染期异常:")).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "复制错误" }));
    const copied = String(writeText.mock.calls[0]?.[0]);
    expect(copied.startsWith("Error: boom\n\n")).toBe(true);
    expect(copied).toContain("\n\nComponent stack:\n");

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(screen.getByText("fine")).toBeTruthy();
    log.mockRestore();
  });

  it("writes (unknown) and empty lines when nothing is known", () => {
    expect(errorReport(null, "")).toBe("Error: (unknown)\n\n\n\nComponent stack:\n");
  });
});
