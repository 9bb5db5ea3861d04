import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { lastPathSegment } from "@/lib/paths";
import type { ConversationSummary } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { filterPopupPlace, groupConversations } from "../lib/groups";
import { Sidebar, type SidebarProps } from "./sidebar";

function conv(id: string, extra: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id,
    agentId: "opencode",
    title: id,
    titleSource: null,
    createdAtMs: 0,
    updatedAtMs: 0,
    archived: false,
    isPinned: false,
    modelOverride: null,
    modelProviderOverride: null,
    workdirOverride: null,
    approvalMode: null,
    latestCommandId: null,
    messageCount: 0,
    ...extra,
  };
}

describe("groupConversations", () => {
  // Lists are in the core's order: pinned first, then newest first.
  it.each<[string, ConversationSummary[], string, [string, string[]][]]>([
    [
      "groups in first-occurrence order, sorted by their first conversation, unbound last",
      [
        conv("u1", { updatedAtMs: 90 }),
        conv("a1", { workdirOverride: "/w/a", updatedAtMs: 80 }),
        conv("b1", { workdirOverride: "/w/b", updatedAtMs: 70 }),
        conv("a2", { workdirOverride: "/w/a", updatedAtMs: 60 }),
      ],
      "__all__",
      [
        ["/w/a", ["a1", "a2"]],
        ["/w/b", ["b1"]],
        ["__unbound__", ["u1"]],
      ],
    ],
    [
      "a group with a pinned conversation is ordered by the pinned one even when older",
      [
        conv("a-pinned", { workdirOverride: "/w/a", isPinned: true, updatedAtMs: 10 }),
        conv("b1", { workdirOverride: "/w/b", updatedAtMs: 50 }),
        conv("a-new", { workdirOverride: "/w/a", updatedAtMs: 99 }),
      ],
      "__all__",
      [
        ["/w/b", ["b1"]],
        ["/w/a", ["a-pinned", "a-new"]],
      ],
    ],
    [
      "equal times keep first-occurrence order",
      [
        conv("c1", { workdirOverride: "/w/c", updatedAtMs: 5 }),
        conv("d1", { workdirOverride: "/w/d", updatedAtMs: 5 }),
        conv("e1", { workdirOverride: "/w/e", updatedAtMs: 5 }),
      ],
      "__all__",
      [
        ["/w/c", ["c1"]],
        ["/w/d", ["d1"]],
        ["/w/e", ["e1"]],
      ],
    ],
    [
      "archived conversations are left out",
      [conv("x", { archived: true, workdirOverride: "/w/x" }), conv("y")],
      "__all__",
      [["__unbound__", ["y"]]],
    ],
    [
      "a folder filter keeps only its group",
      [
        conv("a1", { workdirOverride: "/w/a" }),
        conv("u1"),
        conv("b1", { workdirOverride: "/w/b" }),
      ],
      "/w/b",
      [["/w/b", ["b1"]]],
    ],
    [
      "the unbound filter keeps the unbound group",
      [conv("a1", { workdirOverride: "/w/a" }), conv("u1")],
      "__unbound__",
      [["__unbound__", ["u1"]]],
    ],
    [
      "a filter whose folder has only archived conversations keeps nothing",
      [conv("a1", { workdirOverride: "/w/a", archived: true }), conv("u1")],
      "/w/a",
      [],
    ],
  ])("%s", (_name, list, filter, expected) => {
    expect(
      groupConversations(list, filter).map((g) => [g.key, g.conversations.map((c) => c.id)]),
    ).toEqual(expected);
  });
});

describe("lastPathSegment", () => {
  it.each([
    ["/home/u/proj", "proj"],
    ["/home/u/proj/", "proj"],
    ["D:\\work\\app\\", "app"],
    ["D:\\work\\app", "app"],
    ["C:\\", "C:"],
    ["/", ""],
    ["plain", "plain"],
    ["a/b\\c", "c"],
  ])("%s names %s", (path, name) => {
    expect(lastPathSegment(path)).toBe(name);
  });
});

describe("filterPopupPlace", () => {
  it.each([
    [{ left: 100, bottom: 40 }, 900, { left: 100, top: 44 }],
    [{ left: 2, bottom: 40 }, 900, { left: 8, top: 44 }],
    [{ left: 700, bottom: 10 }, 900, { left: 668, top: 14 }],
    [{ left: 150, bottom: 10 }, 300, { left: 68, top: 14 }],
  ])("trigger %j in a %d px window opens at %j", (trigger, width, place) => {
    expect(filterPopupPlace(trigger, width)).toEqual(place);
  });
});

describe("Sidebar", () => {
  let props: SidebarProps;
  beforeEach(() => {
    window.localStorage.setItem("quilltap.langMode", "en");
    props = {
      conversations: [],
      openId: null,
      dirFilter: "__all__",
      onDirFilterChange: vi.fn(),
      collapsedGroups: {},
      onToggleGroup: vi.fn(),
      recentFolders: [],
      runtimeState: "online",
      agentNames: { opencode: "OpenCode" },
      locale: "en",
      onNewChat: vi.fn(),
      onOpen: vi.fn(),
      onTogglePin: vi.fn(),
      onArchive: vi.fn(),
      onRestore: vi.fn(),
      onDelete: vi.fn(),
      onOpenSettings: vi.fn(),
    };
  });
  const show = (extra: Partial<SidebarProps> = {}) =>
    render(
      <I18nProvider>
        <Sidebar {...props} {...extra} />
      </I18nProvider>,
    );

  it.each([
    ["online", "online", "ONLINE"],
    ["starting", "starting", "STARTING…"],
    ["idle", "offline", "OFFLINE"],
    ["offline", "offline", "OFFLINE"],
  ])("runtime %s shows the %s dot labelled %s", (state, dot, label) => {
    show({ runtimeState: state });
    const brand = screen.getByTestId("brand-runtime");
    expect(brand.textContent).toBe(label);
    expect(brand.querySelector(".runtime-dot")?.className).toContain(dot);
  });

  it("shows the empty text and the archived section when every conversation is archived", () => {
    show({ conversations: [conv("old", { archived: true })] });
    expect(screen.getByText("No chats yet. Send a message to create one.")).toBeTruthy();
    const archived = screen.getByTestId("archived-section");
    expect(within(archived).getByText("Archived")).toBeTruthy();
    expect(within(archived).getByRole("button", { name: /^old/ })).toHaveProperty("disabled", true);
  });

  it("shows the group-empty text under a folder filter with only archived conversations", () => {
    show({
      conversations: [conv("a", { workdirOverride: "/w/a", archived: true }), conv("u")],
      dirFilter: "/w/a",
    });
    expect(screen.getByText(/No chats in this directory/)).toBeTruthy();
    expect(screen.getByTestId("archived-section")).toBeTruthy();
    expect(screen.getAllByText("a").length).toBeGreaterThan(0);
  });

  it("draws rows with pin, title or untitled, agent, count and hour:minute only", () => {
    const day = new Date(2024, 0, 3, 7, 5).getTime();
    show({
      conversations: [
        conv("p", { title: "Pinned one", isPinned: true, updatedAtMs: day, messageCount: 3 }),
        conv("n", { title: null, agentId: "ghost", updatedAtMs: day }),
      ],
    });
    const rows = screen.getAllByTestId("conversation-row");
    expect(rows[0]?.textContent).toBe("Pinned oneOpenCode · 3 msgs · 07:05");
    expect(rows[0]?.querySelector("svg.lucide-pin")).toBeTruthy();
    expect(rows[1]?.textContent).toContain("(untitled)ghost · 0 msgs · 07:05");
    expect(screen.getByRole("button", { name: "Unpin" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Pin" })).toBeTruthy();
  });

  it.each([
    ["an open conversation in its group", false, true],
    ["an archived one never", true, false],
  ])("highlights %s", (_name, archived, highlighted) => {
    show({ conversations: [conv("it", { archived })], openId: "it" });
    const row = screen.getAllByTestId("conversation-row")[0];
    expect(row?.className.includes("font-medium")).toBe(highlighted);
    const newChat = screen.getByRole("button", { name: "New Chat" });
    expect(newChat.className.split(" ")).not.toContain("bg-accent");
  });

  it("highlights New Chat while no conversation is open", () => {
    show({ conversations: [conv("it")] });
    expect(screen.getByRole("button", { name: "New Chat" }).className.split(" ")).toContain(
      "bg-accent",
    );
    expect(screen.getAllByTestId("conversation-row")[0]?.className).not.toContain("font-medium");
  });

  it("runs each row action once, deleting from the archive on the first click", () => {
    show({ conversations: [conv("live", { isPinned: true }), conv("old", { archived: true })] });
    fireEvent.click(screen.getByRole("button", { name: /^live/ }));
    fireEvent.click(screen.getByRole("button", { name: "Unpin" }));
    fireEvent.click(screen.getByRole("button", { name: "Close & archive" }));
    fireEvent.click(screen.getByRole("button", { name: "Restore chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete permanently" }));
    fireEvent.click(screen.getByRole("button", { name: /^old/ }));
    expect(props.onOpen).toHaveBeenCalledTimes(1);
    expect(props.onOpen).toHaveBeenCalledWith("live");
    expect(props.onTogglePin).toHaveBeenCalledWith("live", false);
    expect(props.onArchive).toHaveBeenCalledWith("live");
    expect(props.onRestore).toHaveBeenCalledWith("old");
    expect(props.onDelete).toHaveBeenCalledTimes(1);
    expect(props.onDelete).toHaveBeenCalledWith("old");
  });

  it("group headers name the folder, count it, and collapse on click", () => {
    show({
      conversations: [conv("a1", { workdirOverride: "/w/alpha/" }), conv("u1")],
      collapsedGroups: { __unbound__: true },
    });
    const [alpha, unbound] = screen.getAllByTestId("conversation-group") as [
      HTMLElement,
      HTMLElement,
    ];
    const header = within(alpha).getAllByRole("button")[0] as HTMLElement;
    expect(header.textContent).toBe("alpha1");
    expect(header.getAttribute("title")).toBe("/w/alpha/ (click to collapse/expand)");
    const unboundHeader = within(unbound).getByRole("button");
    expect(unboundHeader.getAttribute("aria-expanded")).toBe("false");
    expect(unboundHeader.getAttribute("title")).toBe(
      "Chats without a bound directory (click to collapse/expand)",
    );
    expect(within(unbound).queryByRole("button", { name: "u1" })).toBeNull();
    fireEvent.click(header);
    expect(props.onToggleGroup).toHaveBeenCalledWith("/w/alpha/");
  });

  it("the folder filter opens inside the chat list, marks the current value and closes on Escape", () => {
    show({
      conversations: [conv("a1", { workdirOverride: "/w/a" })],
      recentFolders: ["/w/a", "/w/b"],
      dirFilter: "/w/b",
    });
    expect(screen.getByText("b", { selector: "span" })).toBeTruthy();
    const trigger = screen.getByRole("button", { name: "Filter chats by directory" });
    expect(trigger.className).toContain("text-primary");
    fireEvent.click(trigger);
    const menu = screen.getByRole("menu");
    expect(menu.closest("nav")?.getAttribute("aria-label")).toBe("Chats");
    expect(menu.style.width).toBe("224px");
    const items = within(menu).getAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(["All Chats", "Unbound Directory", "a", "b✓"]);
    expect(items[2]?.getAttribute("title")).toBe("/w/a");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "a" }));
    expect(props.onDirFilterChange).toHaveBeenCalledWith("/w/a");
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
