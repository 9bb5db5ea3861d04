import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "@/strings";
import {
  ChatView,
  pieceStarts,
  rowsOf,
  type ChatViewMessage,
  type HeldRows,
  type Row,
} from "./chat-view";
import { COPIED_MS, MarkdownMessage, ScrollRoot } from "./markdown-message";

beforeEach(() => {
  window.localStorage.setItem("quilltap.langMode", "en");
});

function md(text: string, isStreaming = false) {
  const { container } = render(
    <I18nProvider>
      <MarkdownMessage text={text} isStreaming={isStreaming} />
    </I18nProvider>,
  );
  return container.querySelector(".markdown-body") as HTMLElement;
}

const links = (root: HTMLElement) =>
  [...root.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);

describe("MarkdownMessage safety", () => {
  it.each<[string, string, (body: HTMLElement) => void]>([
    [
      "scripts and event handlers of raw HTML are removed",
      'x <script>window.__ran = 1</script><b onclick="window.__ran = 2">bold</b>',
      (body) => {
        expect(body.querySelector("script")).toBeNull();
        expect(body.querySelector("b")?.getAttribute("onclick")).toBeNull();
        expect(body.querySelector("b")?.textContent).toBe("bold");
      },
    ],
    [
      "iframes, objects, forms and styles of raw HTML go",
      '<iframe src="https://a.io"></iframe><object data="x"></object><form><input></form><style>*{}</style><p style="color:red">p</p>',
      (body) => {
        expect(body.querySelector("iframe, object, form, style")).toBeNull();
        // Only the disabled checkbox of a task list survives as an input.
        expect(body.querySelector("input:not([type=checkbox][disabled])")).toBeNull();
        expect(body.querySelector("p")?.getAttribute("style")).toBeNull();
      },
    ],
    [
      "a javascript: markdown link loses its target",
      "[click](javascript:alert(1))",
      (body) => {
        expect(links(body)).toEqual([["click", null]]);
      },
    ],
    [
      "data:, irc:, xmpp: and relative targets are dropped; web, mail and phone kept",
      "[a](data:text/html,x) [b](irc://h/c) [c](xmpp:u@h) [d](../x) [e](https://a.io) [f](mailto:u@h.io) [g](tel:+123)",
      (body) => {
        expect(links(body)).toEqual([
          ["a", null],
          ["b", null],
          ["c", null],
          ["d", null],
          ["e", "https://a.io"],
          ["f", "mailto:u@h.io"],
          ["g", "tel:+123"],
        ]);
      },
    ],
    [
      "a mail link keeps its address, subject and body only",
      "[a](mailto:x@y?attach=/home/u/.ssh/id_rsa) [b](mailto:x@y?Subject=Hi&cc=z@w&body=See%20log&%61ttach=/k) " +
        '<a href="mailto:x@y?bcc=z@w&attachment=/etc/passwd">c</a>',
      (body) => {
        expect(links(body)).toEqual([
          ["a", "mailto:x@y"],
          ["b", "mailto:x@y?Subject=Hi&body=See%20log"],
          ["c", "mailto:x@y"],
        ]);
      },
    ],
    [
      "raw HTML anchors are filtered the same way",
      '<a href="javascript:x">j</a> <a href="https://ok.io">o</a>',
      (body) => {
        expect(links(body)).toEqual([
          ["j", null],
          ["o", "https://ok.io"],
        ]);
      },
    ],
    [
      "a remote image becomes a plain link to it",
      "![chart](https://a.io/c.png)",
      (body) => {
        expect(body.querySelector("img")).toBeNull();
        expect(links(body)).toEqual([["chart", "https://a.io/c.png"]]);
      },
    ],
    [
      "a raw remote image without alt text links by its address",
      '<img src="https://a.io/t.gif">',
      (body) => {
        expect(body.querySelector("img")).toBeNull();
        expect(links(body)).toEqual([["https://a.io/t.gif", "https://a.io/t.gif"]]);
      },
    ],
    [
      "a data: or relative image leaves only its alt text",
      "![inline](data:image/png;base64,AAAA) ![local](/logo.png)",
      (body) => {
        expect(body.querySelector("img")).toBeNull();
        expect(body.querySelector("a")).toBeNull();
        expect(body.textContent).toBe("inline local");
      },
    ],
    [
      "every web link opens in a new window without opener or referrer",
      "[w](https://a.io) and https://b.io",
      (body) => {
        for (const a of body.querySelectorAll("a")) {
          expect(a.target).toBe("_blank");
          expect(a.rel).toBe("noopener noreferrer");
        }
        expect(body.querySelectorAll("a")).toHaveLength(2);
      },
    ],
    [
      "footnote links stay in the page and point at the prefixed ids",
      "Claim[^1].\n\n[^1]: Source.",
      (body) => {
        const ref = body.querySelector("sup a") as HTMLAnchorElement;
        const target = ref.getAttribute("href")?.slice(1) ?? "";
        expect(ref.target).toBe("");
        expect(body.querySelector(`[id="${target}"]`)?.textContent).toContain("Source.");
        expect(target.startsWith("user-content-")).toBe(true);
      },
    ],
  ])("%s", (_name, text, check) => {
    check(md(text));
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });
});

describe("MarkdownMessage rendering", () => {
  it.each<[string, string, (body: HTMLElement) => void]>([
    [
      "the bare-address linker links next to Chinese text, without the comma",
      "见https://a.cn/x，谢谢 and www.b.org.",
      (body) => {
        expect(links(body)).toEqual([
          ["https://a.cn/x", "https://a.cn/x"],
          ["https://www.b.org", "https://www.b.org"],
        ]);
        expect(body.textContent).toBe("见https://a.cn/x，谢谢 and https://www.b.org.");
      },
    ],
    [
      "addresses in code stay text",
      "`https://a.io/x` and\n\n```\nhttps://b.io\n```",
      (body) => {
        expect(body.querySelector("a")).toBeNull();
      },
    ],
    [
      "a markdown link keeps its own text",
      "[the docs](https://a.io/d)",
      (body) => {
        expect(links(body)).toEqual([["the docs", "https://a.io/d"]]);
      },
    ],
    [
      "TeX delimiters give inline and display math; single dollars stay text",
      "\\(x^2\\) costs $5 and $6\n\n\\[\\frac{1}{2}\\]",
      (body) => {
        expect(body.querySelectorAll(".katex")).toHaveLength(2);
        expect(body.querySelectorAll(".katex-display")).toHaveLength(1);
        expect(body.textContent).toContain("costs $5 and $6");
      },
    ],
    [
      "a $$ fence gives display math",
      "$$\na+b\n$$",
      (body) => {
        expect(body.querySelectorAll(".katex-display")).toHaveLength(1);
      },
    ],
    [
      "a formula that does not typeset is shown muted",
      "$$\\badcommand{x}$$ and $$x^^$$",
      (body) => {
        const muted = [...body.querySelectorAll<HTMLElement>("[style]")].filter(
          (el) => el.style.color === "hsl(var(--muted-foreground))",
        );
        expect(new Set(muted.map((el) => el.textContent))).toEqual(
          new Set(["\\badcommand", "x^^"]),
        );
      },
    ],
    [
      "GFM tables sit in a scroll box; strike and task lists render",
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done",
      (body) => {
        const table = body.querySelector("table") as HTMLElement;
        expect(table.parentElement?.className).toContain("overflow-x-auto");
        expect(body.querySelector("del")?.textContent).toBe("old");
        expect(body.querySelector("input[type=checkbox]")).toHaveProperty("checked", true);
      },
    ],
    [
      "a task list's checkboxes are named by their item's own text and stay read-only",
      "- [x] ship **the** build\n- [ ] write notes\n  - [ ] nested one\n\n1. [ ] loose\n\n2. [x] second",
      (body) => {
        const boxes = [...body.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
        expect(boxes.map((b) => [b.getAttribute("aria-label"), b.checked, b.disabled])).toEqual([
          ["ship the build", true, true],
          ["write notes", false, true],
          ["nested one", false, true],
          ["loose", false, true],
          ["second", true, true],
        ]);
      },
    ],
    [
      "inline code has its own look",
      "run `make`",
      (body) => {
        const code = body.querySelector("code") as HTMLElement;
        expect(code.className).toContain("text-[0.85em]");
        expect(code.className).toContain("ring-inset");
      },
    ],
    [
      "code blocks name their language in lower case, diagrams included, uncoloured",
      "```Python\nprint(1)\n```\n\n```mermaid\ngraph TD\n```",
      (body) => {
        expect(
          [...body.querySelectorAll("[data-testid=code-language]")].map((l) => l.textContent),
        ).toEqual(["python", "mermaid"]);
        expect(body.querySelectorAll("pre code span")).toHaveLength(0);
        expect(body.querySelector("svg.mermaid, .line-number")).toBeNull();
      },
    ],
    [
      "a cut-off reply renders closed",
      "**bold and `co",
      (body) => {
        expect(body.querySelector("strong")).toBeNull();
        expect(body.querySelector("code")?.textContent).toBe("co");
      },
    ],
    [
      "an unterminated fence still renders as code",
      "```js\nlet a = 1;",
      (body) => {
        expect(body.querySelector("pre code")?.textContent).toBe("let a = 1;");
      },
    ],
  ])("%s", (_name, text, check) => {
    check(md(text));
  });

  it("sets the font size and heading sizes from its size", () => {
    const body = md("# h");
    expect(body.style.fontSize).toBe("14px");
    expect(body.style.getPropertyValue("--markdown-h1-font-size")).toBe("18px");
    expect(body.style.getPropertyValue("--markdown-h2-font-size")).toBe("16px");
    expect(body.style.getPropertyValue("--markdown-small-heading-font-size")).toBe("12px");
  });
});

describe("code block copy", () => {
  afterEach(() => vi.useRealTimers());

  it("is disabled while streaming and shows a check mark for 2 s after a copy", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const view = render(
      <I18nProvider>
        <MarkdownMessage text={"```sh\necho hi\n```"} isStreaming />
      </I18nProvider>,
    );
    expect(screen.getByRole("button", { name: "Copy" })).toHaveProperty("disabled", true);
    view.rerender(
      <I18nProvider>
        <MarkdownMessage text={"```sh\necho hi\n```"} />
      </I18nProvider>,
    );
    const copy = screen.getByRole("button", { name: "Copy" });
    expect(copy).toHaveProperty("disabled", false);
    await act(async () => {
      fireEvent.click(copy);
    });
    expect(writeText).toHaveBeenCalledWith("echo hi");
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});

describe("long code", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("is drawn in pieces as they come near the view, and copied whole", async () => {
    const watched: Element[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(private report: (e: { isIntersecting: boolean }[]) => void) {}
        observe(el: Element) {
          watched.push(el);
          // Only the first piece is near the view.
          this.report([{ isIntersecting: watched.length === 1 }]);
        }
        disconnect() {}
      },
    );
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const source = Array.from({ length: 450 }, (_, i) => `line ${i}`).join("\n");
    render(
      <I18nProvider>
        <ScrollRoot.Provider value={document.body}>
          <MarkdownMessage text={"```txt\n" + source + "\n```"} />
        </ScrollRoot.Provider>
      </I18nProvider>,
    );
    const pieces = screen.getAllByTestId("code-piece");
    expect(pieces.map((p) => p.textContent.split("\n").length)).toEqual([100, 1, 1, 1, 1]);
    expect(pieces.map((p) => p.style.height)).toEqual(["", "100lh", "100lh", "100lh", "50lh"]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    });
    expect(writeText).toHaveBeenCalledWith(source);
  });
});

describe("pieces of a long reply", () => {
  const prose = "p".repeat(500);
  const wide = "w".repeat(4096);
  it.each<[string, string[], number[]]>([
    ["no block: one empty piece", [], [0]],
    ["prose: four blocks a piece", Array(9).fill(prose), [0, 4, 8]],
    ["long blocks: one a piece", Array(3).fill(wide), [0, 1, 2]],
    ["a piece ends after the block that passes its limit", [prose, wide, wide, prose], [0, 2, 3]],
    [
      "a long block first, then prose",
      [wide, wide, prose, prose, prose, prose, prose],
      [0, 1, 2, 6],
    ],
  ])("%s", (_name, blocks, starts) => {
    expect(pieceStarts(blocks)).toEqual(starts);
  });

  it("keeps the pieces before the last where they are while the last block grows", () => {
    const blocks = [prose, prose, prose, "x"];
    const before = pieceStarts(blocks);
    for (const size of [10, 5_000, 20_000]) {
      blocks[3] = "x".repeat(size);
      expect(pieceStarts(blocks)).toEqual(before);
    }
    expect(pieceStarts([...blocks, prose])).toEqual([0, 4]);
  });
});

describe("rows of a streamed step", () => {
  const reply = (id: string, parts: number) =>
    Array.from({ length: parts }, (_, i) => `Paragraph ${id} ${i} ${"p".repeat(2000)}`).join(
      "\n\n",
    );
  const user: ChatViewMessage = { id: "u1", role: "user", text: "question" };
  const stored: ChatViewMessage = { id: "a1", role: "assistant", text: reply("stored", 40) };

  it("makes the streaming reply's rows again and keeps every row whose piece is unchanged", () => {
    const held = new Map<string, HeldRows>();
    const step = (text: string) =>
      rowsOf([user, stored, user, { id: "s", role: "assistant", text }], true, 80, held);
    const first = step(reply("s", 30));
    const second = step(reply("s", 34));
    const keyed = (rows: Row[]) => new Map(rows.map((row) => [row.key, row]));
    const before = keyed(first);
    const kept = second.filter((row) => before.get(row.key) === row).map((row) => row.key);
    const storedRows = first.filter((row) => row.key.startsWith("a1"));
    expect(storedRows.length).toBeGreaterThan(5);
    // The stored reply's rows, and the streaming one's full pieces before the last.
    const streamingBefore = first.filter((row) => row.key.startsWith("\u0001last"));
    expect(kept).toEqual([
      ...storedRows.map((row) => row.key),
      ...streamingBefore.slice(0, -1).map((row) => row.key),
    ]);
    // The same text again: the same rows.
    expect(step(reply("s", 34))).toEqual(second);
    expect(step(reply("s", 34)).every((row, i) => row === second[i] || row.kind !== "blocks")).toBe(
      true,
    );
    // Another width makes every row again; only the messages shown are held.
    expect(rowsOf([user, stored], false, 60, held).some((row) => before.get(row.key) === row)).toBe(
      false,
    );
    expect([...held.keys()]).toEqual(["a1"]);
  });
});

describe("ChatView", () => {
  const msg = (id: string, role: string, text: string, createdAtMs?: number): ChatViewMessage => ({
    id,
    role,
    text,
    createdAtMs,
  });
  const view = (messages: ChatViewMessage[], isBusy = false) =>
    render(
      <I18nProvider>
        <ChatView messages={messages} agentName="OpenCode" isBusy={isBusy} composer={null} />
      </I18nProvider>,
    );

  it.each<[string, ChatViewMessage[], boolean, boolean, boolean]>([
    ["no message, idle: the landing", [], false, true, false],
    ["no message, busy: the thinking row", [], true, false, true],
    ["last is the user's and busy: thinking", [msg("1", "user", "q")], true, false, true],
    ["last is an error and busy: thinking", [msg("1", "error", "e")], true, false, true],
    [
      "last is the assistant's and busy: streaming, no thinking",
      [msg("1", "assistant", "a")],
      true,
      false,
      false,
    ],
    ["idle with messages: neither", [msg("1", "user", "q")], false, false, false],
  ])("%s", (_name, messages, busy, landing, thinking) => {
    view(messages, busy);
    expect(screen.queryByText("OpenCode on standby") !== null).toBe(landing);
    expect(screen.queryByText("OpenCode is thinking…") !== null).toBe(thinking);
  });

  it("draws each role its own way", () => {
    const monday = new Date(2024, 0, 1, 14, 5).getTime();
    view([
      msg("u1", "user", "**not markdown**\nline two", monday),
      msg("u2", "user", "no time"),
      msg("e1", "error", "x".repeat(300)),
      msg("s1", "system", "note"),
      msg("a1", "assistant", "**bold**"),
    ]);
    const list = screen.getByTestId("message-list");
    const [u1, u2, e1, s1, a1] = [...list.children].map(
      (li) => li.firstElementChild,
    ) as HTMLElement[];
    expect(u1?.textContent).toBe("Monday 14:05Me**not markdown**\nline two");
    expect(u2?.textContent).toBe("no time");
    expect(within(u2 as HTMLElement).queryByText("Me")).toBeNull();
    expect(e1?.className).toContain("break-all");
    expect(e1?.className).toContain("text-warning");
    expect(s1?.className).toContain("text-center");
    expect(a1?.querySelector("strong")?.textContent).toBe("bold");
  });

  it("only the last assistant message streams", () => {
    view(
      [
        msg("a1", "assistant", "```\none\n```"),
        msg("u1", "user", "more"),
        msg("a2", "assistant", "```\ntwo\n```"),
      ],
      true,
    );
    expect(
      screen.getAllByRole("button", { name: "Copy" }).map((b) => (b as HTMLButtonElement).disabled),
    ).toEqual([false, true]);
  });

  it("shows what the agent printed without its control sequences, the sent text as typed", () => {
    const esc = "\u001b";
    view([
      msg("u1", "user", "run it"),
      msg(
        "a1",
        "assistant",
        `${esc}]0;opencode\u0007${esc}[1m**done**${esc}[0m\r\nbuild 10%\rbuild 100%\n`,
      ),
      msg("e1", "error", `${esc}[31mexit 1${esc}[0m`),
    ]);
    const list = screen.getByTestId("message-list");
    const [, a1, e1] = [...list.children].map((li) => li.firstElementChild) as HTMLElement[];
    expect(a1?.querySelector("strong")?.textContent).toBe("done");
    expect(a1?.textContent).toBe("done\nbuild 100%");
    expect(a1?.textContent).not.toContain(esc);
    expect(e1?.textContent).toBe("exit 1");
  });
});
