import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import type { FolderListing } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import { Composer } from "./composer";
import { ToolbarSelect } from "./toolbar-select";
import { WorkdirPicker } from "./workdir-picker";

beforeEach(() => {
  window.localStorage.setItem("quilltap.langMode", "en");
});

function Harness({
  initial = "",
  busy = false,
  onSend,
}: {
  initial?: string;
  busy?: boolean;
  onSend: (text: string) => void;
}) {
  const [draft, setDraft] = useState(initial);
  return (
    <I18nProvider>
      <Composer
        draft={draft}
        onDraftChange={setDraft}
        onSend={onSend}
        isBusy={busy}
        agentName="OpenCode"
        topBar={null}
        toolbar={null}
      />
    </I18nProvider>
  );
}

describe("Composer keys", () => {
  type Key = { shiftKey?: boolean; isComposing?: boolean; keyCode?: number };
  it.each<[string, string, boolean, Key, boolean, boolean]>([
    // name, draft, busy, key, sends, default prevented
    ["Enter sends the trimmed text", "  hi  ", false, {}, true, true],
    ["Shift+Enter is a line break", "hi", false, { shiftKey: true }, false, false],
    [
      "Enter while composing is the input method's",
      "ni",
      false,
      { isComposing: true },
      false,
      false,
    ],
    [
      "the IME confirm key (229) is the input method's",
      "ni",
      false,
      { keyCode: 229 },
      false,
      false,
    ],
    ["blanks send nothing and insert nothing", "  \n ", false, {}, false, true],
    ["busy: Enter neither sends nor breaks the line", "hi", true, {}, false, true],
    ["busy: Shift+Enter still breaks the line", "hi", true, { shiftKey: true }, false, false],
  ])("%s", (_name, draft, busy, key, sends, prevented) => {
    const onSend = vi.fn();
    render(<Harness initial={draft} busy={busy} onSend={onSend} />);
    const box = screen.getByRole("textbox");
    const event = new KeyboardEvent("keydown", {
      key: "Enter",
      bubbles: true,
      cancelable: true,
      shiftKey: key.shiftKey ?? false,
      isComposing: key.isComposing ?? false,
      keyCode: key.keyCode ?? 13,
    });
    fireEvent(box, event);
    expect(onSend).toHaveBeenCalledTimes(sends ? 1 : 0);
    if (sends) {
      expect(onSend).toHaveBeenCalledWith(draft.trim());
      expect((box as HTMLTextAreaElement).value).toBe("");
    }
    expect(event.defaultPrevented).toBe(prevented);
  });

  it("Enter after a composition ended sends; during one it does not", () => {
    const onSend = vi.fn();
    render(<Harness initial="你好" onSend={onSend} />);
    const box = screen.getByRole("textbox");
    fireEvent.compositionStart(box);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.compositionEnd(box);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onSend).toHaveBeenCalledWith("你好");
  });

  it.each([
    ["text, idle", "go", false, false],
    ["blanks", "   ", false, true],
    ["busy", "go", true, true],
  ])("the send button with %s is disabled: %s", (_name, draft, busy, disabled) => {
    const onSend = vi.fn();
    render(<Harness initial={draft} busy={busy} onSend={onSend} />);
    const send = screen.getByRole("button", { name: "Send" });
    expect(send.getAttribute("title")).toBe("Send (Enter)");
    expect((send as HTMLButtonElement).disabled).toBe(disabled);
    fireEvent.click(send);
    expect(onSend).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it("shows the agent in its placeholder", () => {
    render(<Harness onSend={vi.fn()} />);
    expect(
      screen.getByPlaceholderText("Message OpenCode, or send from phone / watch…"),
    ).toBeTruthy();
  });
});

// A text box whose content is 20 px a line plus 20 px of padding, laid out as a browser would:
// at `height: auto` it is as tall as its content (at least 72 px), and its scroll height is never
// less than its own height.
function laidOutBoxes() {
  const heightOf = (el: HTMLTextAreaElement) => {
    const content = el.value.split("\n").length * 20 + 20;
    const set = el.style.height;
    return set === "" || set === "auto" ? Math.max(72, content) : parseFloat(set);
  };
  const scroll = vi
    .spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get")
    .mockImplementation(function (this: HTMLTextAreaElement) {
      return Math.max(heightOf(this), this.value.split("\n").length * 20 + 20);
    });
  return () => scroll.mockRestore();
}

describe("Composer height", () => {
  it.each<[string, string[], string]>([
    // name, drafts typed in turn, the box's height after the last
    ["an empty box is its minimum and 2 px", [""], "74px"],
    ["the box grows with its lines", ["a", "a\nb\nc", "a\nb\nc\nd\ne"], "122px"],
    ["and shrinks when they are deleted", ["a\nb\nc\nd\ne", "a\nb"], "74px"],
    ["emptied after growing it is its minimum again", ["1\n2\n3\n4\n5\n6", ""], "74px"],
  ])("%s", (_name, drafts, height) => {
    const restore = laidOutBoxes();
    try {
      render(<Harness onSend={() => undefined} />);
      const box = screen.getByRole("textbox") as HTMLTextAreaElement;
      const written: (string | null)[] = [];
      const watch = new MutationObserver((records) =>
        records.forEach((r) => written.push(r.oldValue)),
      );
      watch.observe(box, { attributes: true, attributeFilter: ["style"], attributeOldValue: true });
      for (const draft of drafts) {
        fireEvent.change(box, { target: { value: draft } });
      }
      watch.takeRecords().forEach((r) => written.push(r.oldValue));
      watch.disconnect();
      expect(box.style.height).toBe(height);
      // Measured without collapsing the box itself.
      expect(written.filter((style) => style?.includes("auto"))).toEqual([]);
    } finally {
      restore();
    }
  });

  it("keeps one text box in the page, and none once the composer is gone", () => {
    const { unmount } = render(<Harness onSend={() => undefined} />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "hello" } });
    expect(screen.getAllByRole("textbox")).toHaveLength(1);
    unmount();
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
  });
});

describe("ToolbarSelect", () => {
  const options = [
    { value: "a", label: "Alpha", description: "first" },
    { value: "b", label: "Beta" },
  ];
  const show = (value: string, onChange = vi.fn()) => {
    render(
      <ToolbarSelect
        icon={null}
        value={value}
        options={options}
        onChange={onChange}
        title="Pick"
      />,
    );
    return onChange;
  };

  it("shows the chosen label, or nothing when no option matches", () => {
    show("b");
    expect(screen.getByTestId("select-label").textContent).toBe("Beta");
    document.body.innerHTML = "";
    show("zzz");
    expect(screen.getByTestId("select-label").textContent).toBe("");
  });

  it("lists options with their titles, marks the chosen one and calls onChange even for it", () => {
    const onChange = show("a");
    const trigger = screen.getByRole("button", { name: "Alpha, Pick" });
    expect(trigger.getAttribute("title")).toBe("Pick");
    fireEvent.click(trigger);
    const list = screen.getByRole("listbox", { name: "Pick" });
    const rows = within(list).getAllByRole("option");
    expect(rows.map((r) => r.getAttribute("title"))).toEqual(["Alpha · first", "Beta"]);
    expect(rows.map((r) => r.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    fireEvent.click(rows[0] as HTMLElement);
    expect(onChange).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on Escape and on a press outside, not on one inside", () => {
    show("a");
    const trigger = screen.getByRole("button", { name: "Alpha, Pick" });
    fireEvent.click(trigger);
    fireEvent.mouseDown(screen.getByRole("listbox"));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("works as a listbox from the keyboard, giving focus back to the trigger", () => {
    const onChange = show("a");
    const trigger = screen.getByRole("button", { name: "Alpha, Pick" });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    const rows = within(screen.getByRole("listbox")).getAllByRole("option");
    expect(document.activeElement).toBe(rows[0]);
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "ArrowDown" });
    expect(document.activeElement).toBe(rows[1]);
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Home" });
    expect(document.activeElement).toBe(rows[0]);
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "End" });
    expect(document.activeElement).toBe(rows[1]);
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("b");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(trigger);
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "ArrowDown" });
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

function listing(path: string, parentPath: string | null, names: string[]): FolderListing {
  return {
    path,
    parentPath,
    truncated: false,
    entries: names.map((name) => ({
      name,
      absolutePath: `${path === "/" ? "" : path}/${name}`,
      isSymlink: false,
      hidden: name.startsWith("."),
      hints: { git: false },
      error: null,
    })),
  };
}

describe("WorkdirPicker", () => {
  let fake: FakeTransport;
  beforeEach(() => {
    fake = new FakeTransport()
      .answer("browse_roots", {
        platform: "linux",
        pathSeparator: "/",
        homeDir: "/home/u",
        drives: ["C:\\", "/"],
      })
      .answer("browse_folder", ({ path }: Record<string, unknown>) => {
        const at = (path as string | null) ?? "/home/u";
        return at === "/"
          ? listing("/", null, ["home"])
          : listing(at, at.slice(0, at.lastIndexOf("/")) || "/", ["src", ".git", "docs"]);
      });
    setTransportForTest(fake);
  });

  const show = (workdir: string | null, recentDirs: string[] = [], onChange = vi.fn()) => {
    render(
      <I18nProvider>
        <WorkdirPicker workdir={workdir} recentDirs={recentDirs} onChange={onChange} />
      </I18nProvider>,
    );
    return onChange;
  };
  const open = async (title: string) => {
    await act(async () => {
      fireEvent.click(screen.getByTitle(title));
    });
    return screen.getByRole("dialog");
  };
  const browsed = () => fake.callsOf("browse_folder").map((c) => c.args.path);

  it.each<[string, string | null, string | null]>([
    ["the current folder first", "/home/u/proj", "/home/u/proj"],
    ["else the home folder", null, "/home/u"],
  ])("browses %s", async (_name, workdir, first) => {
    show(workdir);
    await open(workdir ?? "No working directory set (CLI default location)");
    expect(browsed()).toEqual([first]);
  });

  it("browses null when the roots cannot be read", async () => {
    fake.fail("browse_roots", "no roots");
    show(null);
    const popup = await open("No working directory set (CLI default location)");
    expect(browsed()).toEqual([null]);
    expect(within(popup).queryByRole("button", { name: "Home" })).toBeNull();
  });

  it("lists visible folders, keeps the last listing across openings and reads the roots each time", async () => {
    show("/home/u/proj");
    let popup = await open("/home/u/proj");
    expect(
      within(popup)
        .getAllByTestId("folder-entry")
        .map((e) => e.textContent),
    ).toEqual(["src", "docs"]);
    await act(async () => {
      fireEvent.click(within(popup).getByTitle("/home/u/proj/src"));
    });
    expect(within(popup).getByTestId("listing-path").textContent).toBe("/home/u/proj/src");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    popup = await open("/home/u/proj");
    expect(within(popup).getByTestId("listing-path").textContent).toBe("/home/u/proj/src");
    expect(browsed()).toEqual(["/home/u/proj", "/home/u/proj/src"]);
    expect(fake.callsOf("browse_roots")).toHaveLength(2);
  });

  it("offers home and drives (without the backslash), disables Up at a root", async () => {
    show(null);
    const popup = await open("No working directory set (CLI default location)");
    expect(within(popup).getByTitle("C:\\").textContent).toBe("C:");
    await act(async () => {
      fireEvent.click(within(popup).getByTitle("/"));
    });
    expect(within(popup).getByRole("button", { name: "Parent directory" })).toHaveProperty(
      "disabled",
      true,
    );
    await act(async () => {
      fireEvent.click(within(popup).getByRole("button", { name: "Home" }));
    });
    const up = within(popup).getByRole("button", { name: "Parent directory" });
    expect(up).toHaveProperty("disabled", false);
    await act(async () => {
      fireEvent.click(up);
    });
    expect(browsed().slice(-1)).toEqual(["/home"]);
  });

  it("keeps an entry whose name is not UTF-8 from being opened or chosen", async () => {
    const base = listing("/home/u", "/home", ["caf\uFFFD", "caf\uFFFD"]);
    base.entries = base.entries.map((e, i) => (i === 0 ? { ...e, error: "invalid-name" } : e));
    fake.answer("browse_folder", () => base);
    const onChange = show("/home/u");
    const popup = await open("/home/u");
    const entries = within(popup).getAllByTestId("folder-entry");
    expect(entries).toHaveLength(2);
    const [invalid, valid] = entries as [HTMLElement, HTMLElement];
    const refused = "The folder name is not valid UTF-8 text: it cannot be opened or selected";
    for (const button of within(invalid).getAllByRole("button")) {
      expect(button).toHaveProperty("disabled", true);
      expect(button.getAttribute("title")).toBe(refused);
      fireEvent.click(button);
    }
    expect(browsed()).toEqual(["/home/u"]);
    expect(onChange).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.click(within(valid).getByTitle("/home/u/caf\uFFFD"));
    });
    expect(browsed()).toEqual(["/home/u", "/home/u/caf\uFFFD"]);
  });

  it("shows a browse failure and keeps the previous listing", async () => {
    show("/home/u");
    const popup = await open("/home/u");
    await act(async () => {
      fireEvent.click(within(popup).getByTitle("/home/u/src"));
    });
    fake.answer("browse_folder", () => {
      throw "folder not found: /x";
    });
    await act(async () => {
      fireEvent.click(within(popup).getByTitle("/home/u/src/docs"));
    });
    expect(within(popup).getByText("folder not found: /x")).toBeTruthy();
    expect(within(popup).getByTestId("listing-path").textContent).toBe("/home/u/src");
  });

  it("offers the first 6 recent folders and picks by recent, typed path, check mark and Clear", async () => {
    const recent = ["/r/1", "/r/2", "/r/3", "/r/4", "/r/5", "/r/6", "/r/7"];
    const onChange = show("/r/2", recent);
    let popup = await open("/r/2");
    const recentButtons = recent.map((r) => within(popup).queryByTitle(r, { exact: true }));
    expect(recentButtons.map((b) => b !== null)).toEqual([
      true,
      true,
      true,
      true,
      true,
      true,
      false,
    ]);
    expect(recentButtons[1]?.className).toContain("font-medium");
    fireEvent.click(recentButtons[2] as HTMLElement);
    expect(onChange).toHaveBeenLastCalledWith("/r/3");
    expect(screen.queryByRole("dialog")).toBeNull();

    popup = await open("/r/2");
    const input = within(popup).getByRole("textbox");
    // The example fits the core's system: its home folder and separator.
    expect(input.getAttribute("placeholder")).toBe(
      "Or type a directory path, e.g. /home/u/work/project",
    );
    const bind = within(popup).getByRole("button", { name: "Bind this directory" });
    fireEvent.change(input, { target: { value: "   " } });
    expect(bind).toHaveProperty("disabled", true);
    fireEvent.change(input, { target: { value: "  D:\\work  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).toHaveBeenLastCalledWith("D:\\work");

    popup = await open("/r/2");
    expect(within(popup).getByRole("textbox")).toHaveProperty("value", "");
    fireEvent.click(
      within(popup).getByRole("button", { name: "Set /r/2/src as working directory" }),
    );
    expect(onChange).toHaveBeenLastCalledWith("/r/2/src");

    popup = await open("/r/2");
    expect(within(popup).getByText("Current: /r/2")).toBeTruthy();
    fireEvent.click(within(popup).getByTitle("Clear preference, back to CLI default location"));
    expect(onChange).toHaveBeenLastCalledWith(null);
  });

  it("the bar names the folder or says none is set", () => {
    show("/home/u/proj/");
    expect(screen.getByTitle("/home/u/proj/").textContent).toContain("proj/home/u/proj/");
    document.body.innerHTML = "";
    show(null);
    expect(
      screen.getByTitle("No working directory set (CLI default location)").textContent,
    ).toContain("No working directory(CLI default location will be used)");
  });
});
