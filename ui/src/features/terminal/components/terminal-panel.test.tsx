import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentTerminal, OutputLine } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { TerminalLine, TerminalPanel, lineEstimate } from "./terminal-panel";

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
      "colours and a title are not shown",
      { id: 9, type: "normal", text: "\u001b]0;npm\u0007\u001b[32madded\u001b[39m 3 packages" },
      "output-line normal",
      "added 3 packages",
    ],
    [
      "a progress bar shows its last state",
      { id: 10, type: "normal", text: "\u001b[2K 10%\r\u001b[2K 60%\r\u001b[2K100%\r" },
      "output-line normal",
      "100%",
    ],
    [
      "an echoed prompt behind a colour",
      { id: 11, type: "system", text: "\u001b[0m> go" },
      "output-line system user-input",
      "quilltap ❯ go",
    ],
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

describe("lineEstimate", () => {
  // 640 px wide: (640 - 28) / 7.2 = 85 characters a row.
  it.each<[string, number, number, number]>([
    ["an empty line", 0, 640, 19],
    ["a line that fits", 85, 640, 19],
    ["one character more wraps once", 86, 640, 38],
    ["a 4 KB line at 640 px", 4096, 640, 19 * 49],
    ["the same line in a log twice as wide", 4096, 1252, 19 * 25],
    ["a log narrower than its padding still counts 20 a row", 100, 10, 19 * 5],
  ])("%s", (_name, length, width, height) => {
    expect(lineEstimate("x".repeat(length), width)).toBe(height);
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

  describe("keeps the newest line in view", () => {
    const lines: OutputLine[] = [{ id: 0, type: "normal", text: "a" }];
    const panel = (value: AgentTerminal) => (
      <I18nProvider>
        <TerminalPanel
          terminal={value}
          agentName="OpenCode"
          onClear={vi.fn()}
          onCollapse={vi.fn()}
        />
      </I18nProvider>
    );
    // An output area 200 px high over `height` px of lines.
    const sized = (height: number) => {
      const output = screen.getByTestId("terminal-output");
      Object.defineProperty(output, "scrollHeight", { value: height, configurable: true });
      Object.defineProperty(output, "clientHeight", { value: 200, configurable: true });
      return output;
    };
    const userScrollsTo = (output: HTMLElement, top: number) => {
      fireEvent.wheel(output);
      output.scrollTop = top;
      fireEvent.scroll(output);
    };

    it("on every stored list while the user has not scrolled", () => {
      const { view } = show(terminal(lines));
      const output = sized(900);
      // Rows measured meanwhile moved it (a scroll that is no user's).
      output.scrollTop = 10;
      fireEvent.scroll(output);
      view.rerender(panel(terminal([...lines])));
      expect(output.scrollTop).toBe(900);
    });

    it("not after the user scrolled up, again once the user is back at the bottom", () => {
      const { view } = show(terminal(lines));
      const output = sized(900);
      userScrollsTo(output, 300);
      view.rerender(panel(terminal([...lines, { id: 1, type: "normal", text: "b" }])));
      expect(output.scrollTop).toBe(300);
      userScrollsTo(output, 700);
      Object.defineProperty(output, "scrollHeight", { value: 1200, configurable: true });
      view.rerender(panel(terminal([...lines, { id: 2, type: "normal", text: "c" }])));
      expect(output.scrollTop).toBe(1200);
    });

    it("when another agent's log takes the place of one the user scrolled up in", () => {
      const { view } = show(terminal(lines));
      const output = sized(900);
      userScrollsTo(output, 300);
      view.rerender(panel({ ...terminal(lines), agentId: "claude", agentName: "Claude Code" }));
      expect(output.scrollTop).toBe(900);
    });

    it("when the first lines come into an empty log", () => {
      const { view } = show(terminal([]));
      view.rerender(panel(terminal(lines)));
      const output = sized(900);
      view.rerender(panel(terminal([...lines])));
      expect(output.scrollTop).toBe(900);
    });
  });
});
