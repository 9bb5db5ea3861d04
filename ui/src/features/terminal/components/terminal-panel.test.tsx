import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentTerminal, OutputLine } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { TerminalLine, TerminalPanel } from "./terminal-panel";

beforeEach(() => {
  window.localStorage.setItem("quilltap.langMode", "en");
});

describe("TerminalLine", () => {
  it.each<[string, OutputLine, string, string]>([
    [
      "an echoed prompt",
      { id: 1, type: "system", text: "> fix it" },
      "output-line system user-input",
      "quilltap ❯ fix it",
    ],
    [
      "'>' without a space is an ordinary system line",
      { id: 2, type: "system", text: ">fix" },
      "output-line system",
      ">fix",
    ],
    [
      "an echoed prompt from the phone has no source class",
      { id: 3, type: "system", text: "> [iOS] hi" },
      "output-line system user-input",
      "quilltap ❯ [iOS] hi",
    ],
    [
      "a normal line from the phone",
      { id: 4, type: "normal", text: "ok [iOS]" },
      "output-line normal source-ios",
      "ok [iOS]",
    ],
    [
      "a system line from the watch",
      { id: 5, type: "system", text: "[Watch] queued" },
      "output-line system source-watch",
      "[Watch] queued",
    ],
    [
      "both sources",
      { id: 6, type: "system", text: "[iOS] [Watch]" },
      "output-line system source-ios source-watch",
      "[iOS] [Watch]",
    ],
    ["an error line", { id: 7, type: "error", text: "exit 1" }, "output-line error", "exit 1"],
    [
      "spaces and breaks stay",
      { id: 8, type: "normal", text: "  a\n  b" },
      "output-line normal",
      "  a\n  b",
    ],
  ])("%s", (_name, line, classes, text) => {
    const { container } = render(<TerminalLine line={line} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.className.replace(" select-text", "")).toBe(classes);
    expect(el.textContent).toBe(text);
    if (classes.includes("user-input")) {
      expect(el.querySelector(".prompt-prefix")?.textContent).toBe("quilltap ❯ ");
    }
  });
});

describe("TerminalPanel", () => {
  const terminal = (lines: OutputLine[]): AgentTerminal => ({
    agentId: "opencode",
    agentName: "OpenCode",
    outputLines: lines,
    status: "idle",
  });
  const show = (value: AgentTerminal | null, onClear = vi.fn(), onCollapse = vi.fn()) => {
    const view = render(
      <I18nProvider>
        <TerminalPanel
          terminal={value}
          agentName="OpenCode"
          onClear={onClear}
          onCollapse={onCollapse}
        />
      </I18nProvider>,
    );
    return { view, onClear, onCollapse };
  };

  it("without a terminal shows the placeholder, not the empty block", () => {
    show(null);
    expect(screen.getByText("No agents available")).toBeTruthy();
    expect(screen.getByText("Install opencode, claude, or codex to get started")).toBeTruthy();
    expect(screen.queryByText("Waiting for commands...")).toBeNull();
  });

  it("with no lines shows the empty block, then the cursor and the scanlines", () => {
    show(terminal([]));
    const output = screen.getByTestId("terminal-output");
    expect([...output.children].map((c) => c.className)).toEqual([
      "terminal-empty",
      "blinking-cursor",
      "scanline-overlay",
    ]);
    expect(output.querySelector(".divider")?.textContent).toBe("═".repeat(39));
    expect(output.querySelector(".hint-dim")?.textContent).toBe(
      "Send a message from iPhone or Watch",
    );
  });

  it("names the agent and runs Clear and Collapse", () => {
    const { onClear, onCollapse } = show(terminal([{ id: 0, type: "normal", text: "a" }]));
    expect(screen.getByText("Terminal · OpenCode")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(onClear).toHaveBeenCalledTimes(1);
    expect(onCollapse).toHaveBeenCalledTimes(1);
  });

  it("returns to the bottom on every stored list, also after the user scrolled up", () => {
    const lines = [{ id: 0, type: "normal", text: "a" }];
    const { view } = show(terminal(lines));
    const output = screen.getByTestId("terminal-output");
    Object.defineProperty(output, "scrollHeight", { value: 900, configurable: true });
    output.scrollTop = 10;
    // The same lines again, as a fresh record from the next poll.
    view.rerender(
      <I18nProvider>
        <TerminalPanel
          terminal={terminal([...lines])}
          agentName="OpenCode"
          onClear={vi.fn()}
          onCollapse={vi.fn()}
        />
      </I18nProvider>,
    );
    expect(output.scrollTop).toBe(900);
  });
});
