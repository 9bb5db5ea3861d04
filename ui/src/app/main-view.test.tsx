import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { JsonText, setTransportForTest } from "@/lib/bridge";
import type { AgentModels, Conversation, StatusRecord } from "@/lib/records";
import { FakeTransport } from "@/test/fake-transport";
import { App } from "./app";
import { DELTA_STEP_MS } from "./delta-queue";

function status(extra: Partial<StatusRecord> = {}): StatusRecord {
  return {
    host: "box",
    defaultAgent: "opencode",
    session: null,
    activeConversationId: null,
    agents: [
      {
        id: "opencode",
        name: "OpenCode",
        installed: true,
        active: true,
        executable: true,
        version: "1",
      },
      {
        id: "claude-code",
        name: "Claude Code",
        installed: true,
        active: false,
        executable: true,
        version: "2",
      },
      {
        id: "codex",
        name: "Codex CLI",
        installed: false,
        active: false,
        executable: false,
        version: null,
      },
    ],
    port: 8787,
    lanIp: "10.0.0.2",
    mdnsRunning: true,
    platform: "linux",
    version: "0.1.0",
    deviceId: "qt_win_1",
    activeAgentId: "opencode",
    runtimeState: "online",
    ...extra,
  };
}

function conversation(id: string, extra: Partial<Conversation> = {}): Conversation {
  return {
    id,
    agentId: "opencode",
    title: `Title ${id}`,
    titleSource: null,
    createdAtMs: 1,
    updatedAtMs: 2,
    archived: false,
    isPinned: false,
    modelOverride: null,
    modelProviderOverride: null,
    workdirOverride: null,
    approvalMode: null,
    latestCommandId: null,
    messages: [],
    ...extra,
  };
}

const models: AgentModels = {
  agentId: "opencode",
  providers: [
    {
      id: "p1",
      name: "Provider One",
      models: [
        { id: "m1", name: "Model One", available: true, isActive: false, isDefault: false },
        { id: "m2", name: "Model Two", available: true, isActive: true, isDefault: false },
      ],
    },
  ],
  activeModelId: "m2",
  preferredModelId: null,
  preferredProviderId: null,
  preferredStillValid: false,
  configVersion: "-",
};

let fake: FakeTransport;
let conversations: Record<string, Conversation>;

function core(statusRecord = status()) {
  conversations = {};
  fake = new FakeTransport()
    .answer("get_status", () => statusRecord)
    .answer("get_terminal_state", [])
    .answer("get_pairing_info", {
      code: "123456",
      expiresAt: null,
      url: null,
      deviceId: "d",
      deviceName: "n",
      host: "h",
      port: 1,
    })
    .answer("get_approval_mode", "safe")
    .answer("list_conversations", [])
    .answer("get_conversation", ({ conversationId }: Record<string, unknown>) => {
      const found = conversations[conversationId as string];
      if (!found) {
        throw "conversation not found";
      }
      return found;
    })
    .answer("get_agent_models", models)
    .answer("get_agent_workdir", "/home/u/proj")
    .answer("activate_conversation", null)
    .answer("switch_active_agent", null)
    .answer("set_conversation_archived", null);
  setTransportForTest(fake);
  return fake;
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

// The streamed reply's events are applied at the next animation frame.
async function nextFrame() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(16);
  });
}

// Until a streamed step that came now is drawn: a step waits for the one before it to be
// DELTA_STEP_MS old.
async function nextDelta() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(DELTA_STEP_MS + 16);
  });
}

async function mount() {
  render(<App />);
  await flush();
  await flush();
}

const count = (cmd: string) => fake.callsOf(cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.setItem("quilltap.setup.completed", "1");
  window.localStorage.setItem("quilltap.langMode", "en");
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start-up", () => {
  it("shows the placeholder until the four reads and the second status read end", async () => {
    core();
    fake.hold("list_conversations");
    render(<App />);
    await flush();
    expect(screen.getByText("Starting QuillTap...")).toBeTruthy();
    expect(screen.getByText("quilltap ❯")).toBeTruthy();
    expect(count("get_status")).toBe(1);
    expect(count("get_terminal_state")).toBe(1);
    expect(count("get_pairing_info")).toBe(1);
    expect(count("get_approval_mode")).toBe(1);
    fake.release("list_conversations");
    await flush();
    expect(count("get_status")).toBe(2);
    expect(screen.queryByText("Starting QuillTap...")).toBeNull();
    expect(screen.getByRole("heading", { name: "New Chat" })).toBeTruthy();
  });

  it("opens the core's active conversation after loading", async () => {
    core(status({ activeConversationId: "conv_a" }));
    conversations.conv_a = conversation("conv_a");
    await mount();
    expect(screen.getByRole("heading", { name: "Title conv_a" })).toBeTruthy();
  });

  it("keeps the id but shows a new chat when the active conversation cannot be read", async () => {
    core(status({ activeConversationId: "conv_gone" }));
    await mount();
    expect(screen.getByRole("heading", { name: "New Chat" })).toBeTruthy();
    conversations.conv_gone = conversation("conv_gone");
    act(() => fake.emit("conversations-changed", { id: "other" }));
    await flush();
    expect(screen.getByRole("heading", { name: "Title conv_gone" })).toBeTruthy();
  });

  it("ends loading even when every read fails", async () => {
    core();
    for (const cmd of [
      "get_status",
      "get_terminal_state",
      "get_pairing_info",
      "list_conversations",
    ]) {
      fake.fail(cmd, "down");
    }
    await mount();
    expect(screen.getByRole("heading", { name: "New Chat" })).toBeTruthy();
    expect(screen.getByText("Offline")).toBeTruthy();
  });

  it("makes opencode the active agent when the core names none", async () => {
    core(status({ activeAgentId: "" }));
    await mount();
    expect(screen.getByTestId("agent-pill").textContent).toBe("OpenCode");
    expect(fake.callsOf("get_agent_models")[0]?.args).toEqual({ agentId: "opencode" });
  });

  it.each([
    [null, "wizard"],
    ["skipped", "banner"],
    ["completed", "none"],
  ])("setup flag %s gives setup mode %s", async (flag, mode) => {
    window.localStorage.removeItem("quilltap.setup.completed");
    if (flag) {
      window.localStorage.setItem(`quilltap.setup.${flag}`, "1");
    }
    core();
    await mount();
    expect(screen.queryByText("Welcome to QuillTap") !== null).toBe(mode === "wizard");
    expect(screen.queryByText("Setup incomplete") !== null).toBe(mode === "banner");
  });
});

describe("polling", () => {
  it("reads status, pairing, approval and the list every 5 s and terminals every 2 s", async () => {
    core();
    await mount();
    const slow = ["get_status", "get_pairing_info", "get_approval_mode", "list_conversations"];
    const counts = () => [...slow, "get_terminal_state"].map(count);
    const advance = async (ms: number) => {
      const before = counts();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
      return counts().map((n, i) => n - (before[i] ?? 0));
    };
    expect(await advance(1999)).toEqual([0, 0, 0, 0, 0]);
    expect(await advance(1)).toEqual([0, 0, 0, 0, 1]);
    expect(await advance(2999)).toEqual([0, 0, 0, 0, 1]);
    expect(await advance(1)).toEqual([1, 1, 1, 1, 0]);
    expect(await advance(5000)).toEqual([1, 1, 1, 1, 3]);
  });

  it("fires a poll while the previous one has not ended", async () => {
    core();
    await mount();
    fake.hold("get_terminal_state");
    const before = count("get_terminal_state");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(count("get_terminal_state") - before).toBe(2);
    act(() => fake.release("get_terminal_state"));
    await flush();
  });

  it("reads the open conversation every 700 ms only while it is busy", async () => {
    core(status({ activeConversationId: "conv_b" }));
    conversations.conv_b = conversation("conv_b", { latestCommandId: "cmd_1" });
    await mount();
    const before = count("get_conversation");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2100);
    });
    expect(count("get_conversation") - before).toBe(3);
    conversations.conv_b = conversation("conv_b");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(700);
    });
    const idle = count("get_conversation");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(count("get_conversation")).toBe(idle);
  });

  it("counts a running terminal of the current agent as busy", async () => {
    core(status({ activeConversationId: "conv_c" }));
    conversations.conv_c = conversation("conv_c");
    fake.answer("get_terminal_state", [
      { agentId: "opencode", agentName: "OpenCode", outputLines: [], status: "running" },
    ]);
    await mount();
    const before = count("get_conversation");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1400);
    });
    expect(count("get_conversation") - before).toBe(2);
    expect(screen.getByText("OpenCode is thinking…")).toBeTruthy();
  });
});

describe("event reactions", () => {
  const cases: [string, unknown, string[]][] = [
    ["terminal-updated", {}, ["get_terminal_state"]],
    ["active-agent-changed", "claude-code", ["get_terminal_state"]],
    ["runtime-state-changed", "online", ["get_status"]],
    ["pairing-revealed", null, ["get_pairing_info", "get_approval_mode"]],
    ["device-paired", {}, ["get_pairing_info", "get_approval_mode"]],
    ["refresh-agents", null, ["get_status", "get_terminal_state"]],
    ["conversations-changed", { id: "x" }, ["list_conversations"]],
  ];

  it.each(cases)("%s re-reads %j", async (name, payload, reads) => {
    core();
    await mount();
    fake.calls = [];
    act(() => fake.emit(name, payload));
    // A terminal event's read starts at the next frame.
    await nextFrame();
    const called = [...new Set(fake.calls.map((c) => c.cmd))].filter(
      (cmd) => !["get_agent_models", "get_agent_workdir"].includes(cmd),
    );
    expect(called.sort()).toEqual([...reads].sort());
  });

  it("active-agent-changed makes the payload the active agent", async () => {
    core();
    await mount();
    act(() => fake.emit("active-agent-changed", "claude-code"));
    await flush();
    expect(screen.getByTestId("agent-pill").textContent).toBe("Claude Code");
    expect(fake.callsOf("get_agent_models").at(-1)?.args).toEqual({ agentId: "claude-code" });
  });

  it("pairing-revealed opens the settings dialog on the pairing section above the wizard", async () => {
    window.localStorage.removeItem("quilltap.setup.completed");
    core();
    await mount();
    expect(screen.getByText("Welcome to QuillTap")).toBeTruthy();
    act(() => fake.emit("pairing-revealed", null));
    await flush();
    expect(screen.getByRole("dialog", { name: "Pairing" })).toBeTruthy();
    expect(screen.getByText("123456")).toBeTruthy();
  });

  it("active-conversation-changed opens the id and returns to a new chat on null", async () => {
    core();
    conversations.conv_d = conversation("conv_d");
    await mount();
    act(() => fake.emit("active-conversation-changed", "conv_d"));
    await flush();
    expect(screen.getByRole("heading", { name: "Title conv_d" })).toBeTruthy();
    act(() => fake.emit("active-conversation-changed", null));
    await flush();
    expect(screen.getByRole("heading", { name: "New Chat" })).toBeTruthy();
  });

  it("conversations-changed re-reads the open conversation whatever id it names", async () => {
    core(status({ activeConversationId: "conv_e" }));
    conversations.conv_e = conversation("conv_e");
    await mount();
    fake.calls = [];
    act(() => fake.emit("conversations-changed", { id: "conv_other" }));
    await flush();
    expect(fake.callsOf("get_conversation").map((c) => c.args)).toEqual([
      { conversationId: "conv_e" },
    ]);
  });
});

describe("streaming preview", () => {
  it("shows the newest delta of the open conversation and drops it once the reply is stored", async () => {
    core(status({ activeConversationId: "conv_f" }));
    conversations.conv_f = conversation("conv_f", {
      latestCommandId: "cmd_1",
      messages: [
        {
          id: "m1",
          role: "user",
          text: "question",
          source: null,
          commandId: "cmd_1",
          createdAtMs: 1,
        },
      ],
    });
    await mount();
    act(() =>
      fake.emit("conversation-delta", { conversationId: "conv_f", commandId: "cmd_1", text: "" }),
    );
    await nextDelta();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
    act(() =>
      fake.emit("conversation-delta", {
        conversationId: "conv_f",
        commandId: "cmd_1",
        text: "partial",
      }),
    );
    await nextDelta();
    expect(screen.getByText("partial")).toBeTruthy();
    act(() =>
      fake.emit("conversation-delta", {
        conversationId: "conv_f",
        commandId: "cmd_1",
        text: "partial answer",
      }),
    );
    await nextDelta();
    expect(screen.getByText("partial answer")).toBeTruthy();
    act(() => fake.emit("conversation-delta", { commandId: "cmd_1", text: "no conversation" }));
    await nextDelta();
    expect(screen.queryByText("no conversation")).toBeNull();

    conversations.conv_f = conversation("conv_f", {
      messages: [
        {
          id: "m1",
          role: "user",
          text: "question",
          source: null,
          commandId: "cmd_1",
          createdAtMs: 1,
        },
        {
          id: "m2",
          role: "assistant",
          text: "stored answer",
          source: null,
          commandId: "cmd_1",
          createdAtMs: 2,
        },
      ],
    });
    act(() => fake.emit("conversations-changed", { id: "conv_f" }));
    await flush();
    expect(screen.getByText("stored answer")).toBeTruthy();
    expect(screen.queryByText("partial answer")).toBeNull();
  });

  it("a delta of another conversation replaces the preview without showing it", async () => {
    core(status({ activeConversationId: "conv_g" }));
    conversations.conv_g = conversation("conv_g");
    conversations.conv_h = conversation("conv_h", { latestCommandId: "cmd_2" });
    await mount();
    act(() =>
      fake.emit("conversation-delta", {
        conversationId: "conv_g",
        commandId: "cmd_1",
        text: "mine",
      }),
    );
    await nextDelta();
    expect(screen.getByText("mine")).toBeTruthy();
    act(() =>
      fake.emit("conversation-delta", {
        conversationId: "conv_h",
        commandId: "cmd_2",
        text: "theirs",
      }),
    );
    await nextDelta();
    expect(screen.queryByText("mine")).toBeNull();
    expect(screen.queryByText("theirs")).toBeNull();
    act(() => fake.emit("active-conversation-changed", "conv_h"));
    await flush();
    expect(screen.getByText("theirs")).toBeTruthy();
  });
});

describe("streamed reply events", () => {
  const question = {
    id: "m1",
    role: "user",
    text: "question",
    source: null,
    commandId: "cmd_1",
    createdAtMs: 1,
  };
  const delta = (text: string) =>
    JSON.stringify({ conversationId: "conv_s", commandId: "cmd_1", text, done: false });

  it("reads and shows only the newest of those that arrive within one frame", async () => {
    core(status({ activeConversationId: "conv_s" }));
    conversations.conv_s = conversation("conv_s", {
      latestCommandId: "cmd_1",
      messages: [question],
    });
    await mount();
    const read = vi.spyOn(JsonText.prototype, "read");
    act(() => {
      for (const text of ["one", "one two", "one two three"]) {
        fake.emit("conversation-delta", new JsonText(delta(text)));
      }
    });
    expect(read).not.toHaveBeenCalled();
    await nextFrame();
    expect(read).toHaveBeenCalledTimes(1);
    expect(screen.getByText("one two three")).toBeTruthy();
    expect(screen.queryByText("one two")).toBeNull();
  });

  it("a waiting one is applied before a read that finds the stored reply", async () => {
    core(status({ activeConversationId: "conv_s" }));
    conversations.conv_s = conversation("conv_s", {
      latestCommandId: "cmd_1",
      messages: [question],
    });
    await mount();
    conversations.conv_s = conversation("conv_s", {
      messages: [
        question,
        { ...question, id: "m2", role: "assistant", text: "stored answer", createdAtMs: 2 },
      ],
    });
    // The last delta and the core's notice of the stored reply come within one frame.
    act(() => {
      fake.emit("conversation-delta", new JsonText(delta("streamed answer")));
      fake.emit("conversations-changed", { id: "conv_s" });
    });
    await flush();
    await nextFrame();
    expect(screen.getByText("stored answer")).toBeTruthy();
    expect(screen.queryByText("streamed answer")).toBeNull();
  });

  it("the last one, coming after a read found the stored reply, is not shown beside it", async () => {
    core(status({ activeConversationId: "conv_s" }));
    conversations.conv_s = conversation("conv_s", {
      latestCommandId: "cmd_1",
      messages: [question],
    });
    await mount();
    act(() => fake.emit("conversation-delta", new JsonText(delta("streamed"))));
    await nextFrame();
    expect(screen.getByText("streamed")).toBeTruthy();
    // The reply is stored and read before the run's final delta arrives.
    conversations.conv_s = conversation("conv_s", {
      messages: [
        question,
        { ...question, id: "m2", role: "assistant", text: "streamed answer", createdAtMs: 2 },
      ],
    });
    act(() => fake.emit("conversations-changed", { id: "conv_s" }));
    await flush();
    act(() => fake.emit("conversation-delta", new JsonText(delta("streamed answer"))));
    await flush();
    await nextFrame();
    expect(screen.getAllByText("streamed answer")).toHaveLength(1);
    expect(screen.queryByText("streamed")).toBeNull();
  });
});

describe("top bar", () => {
  it.each([
    ["online", "online", "Online"],
    ["starting", "starting", "Starting…"],
    ["offline", "offline", "Offline"],
    ["idle", "offline", "Offline"],
    ["weird", "offline", "Offline"],
  ])("runtime state %s shows the %s dot", async (state, dot, text) => {
    core(status({ runtimeState: state }));
    await mount();
    expect(screen.getByTestId("runtime-dot").className).toContain(dot);
    expect(screen.getByText(text)).toBeTruthy();
  });
});

// The options of a toolbar select, opened by its trigger.
function openSelect(title: string) {
  // The trigger is named by its chosen label, then its title.
  fireEvent.click(screen.getByRole("button", { name: new RegExp(`, ${title}$`) }));
  return screen.getByRole("listbox", { name: title });
}

function chooseOption(title: string, label: string | RegExp) {
  fireEvent.click(within(openSelect(title)).getByRole("option", { name: label }));
}

describe("composer toolbar", () => {
  it("offers the installed agents, and only the current one when none is installed", async () => {
    core();
    await mount();
    const picker = openSelect("Switch agent");
    expect(
      within(picker)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["OpenCode", "Claude Code"]);
  });

  it("offers the current agent alone when no agent is installed, and no model picker without models", async () => {
    const none = status();
    none.agents = none.agents.map((a) => ({ ...a, installed: false }));
    core(none);
    fake.answer("get_agent_models", { ...models, providers: [] });
    await mount();
    const picker = openSelect("Switch agent");
    expect(
      within(picker)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["OpenCode"]);
    expect(screen.queryByRole("button", { name: /Choose model$/ })).toBeNull();
  });

  it("selects the agent's active model and follows the agent with the empty key", async () => {
    core();
    await mount();
    const trigger = screen.getByRole("button", { name: /Choose model$/ });
    expect(trigger.textContent).toBe("Model Two");
    const options = within(openSelect("Choose model")).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual([
      "Follow agent config",
      "Model OneProvider One",
      "Model TwoProvider One",
    ]);
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(["false", "false", "true"]);
  });
});

describe("guarded actions", () => {
  it("sends a new chat with the agent's folder and opens the returned conversation", async () => {
    core();
    conversations.conv_new = conversation("conv_new", { title: "Fresh" });
    fake.answer("send_command", "conv_new");
    await mount();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  do it  " } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(fake.callsOf("send_command")[0]?.args).toEqual({
      text: "do it",
      conversationId: null,
      workdir: "/home/u/proj",
      approvalMode: null,
    });
    expect(screen.getByRole("heading", { name: "Fresh" })).toBeTruthy();
  });

  it("a conversation read that ends after another one was opened is dropped", async () => {
    core();
    const summary = (c: Conversation) => ({ ...c, messageCount: c.messages.length });
    const message = (text: string) => ({
      id: `m_${text}`,
      role: "assistant",
      text,
      source: null,
      commandId: null,
      createdAtMs: 1,
    });
    conversations.conv_big = conversation("conv_big", { messages: [message("bigreply now")] });
    conversations.conv_long = conversation("conv_long", {
      messages: [message("long convo start")],
    });
    fake.answer("list_conversations", [
      summary(conversations.conv_big),
      summary(conversations.conv_long),
    ]);
    let answerBig: ((c: Conversation) => void) | null = null;
    fake.answer("get_conversation", ({ conversationId }: Record<string, unknown>) =>
      conversationId === "conv_big"
        ? new Promise<Conversation>((resume) => (answerBig = resume))
        : conversations[conversationId as string],
    );
    fake.answer("send_command", "conv_long");
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /^Title conv_big/ }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: /^Title conv_long/ }));
    await flush();
    expect(screen.getByText("long convo start")).toBeTruthy();
    act(() => answerBig?.(conversations.conv_big as Conversation));
    await flush();

    expect(screen.queryByText("bigreply now")).toBeNull();
    expect(screen.getByText("long convo start")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Title conv_long" })).toBeTruthy();
    const highlighted = screen
      .getAllByTestId("conversation-row")
      .filter((row) => row.className.split(" ").includes("bg-accent"));
    expect(highlighted.map((row) => row.textContent)).toEqual([
      expect.stringContaining("Title conv_long"),
    ]);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "next" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(fake.callsOf("send_command")[0]?.args.conversationId).toBe("conv_long");
  });

  it("sends the new-chat approval choice", async () => {
    core();
    conversations.conv_new = conversation("conv_new");
    fake.answer("send_command", "conv_new");
    await mount();
    chooseOption("Approval mode", /^Approve auto/);
    await flush();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(fake.callsOf("send_command")[0]?.args.approvalMode).toBe("auto");
  });

  it("shows a failure's text in the banner until it is clicked", async () => {
    core();
    fake.fail("send_command", "text is empty");
    await mount();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toBe("text is empty");
    fireEvent.click(banner);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("names the data folder and its reason in a banner while the status reports a problem", async () => {
    core(
      status({
        dataFolderProblem: {
          folder: "/home/u/.quilltap",
          reason: "read /home/u/.quilltap/pairing.json failed: Permission denied",
          unreadable: true,
        },
      }),
    );
    await mount();
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toBe(
      "The data folder /home/u/.quilltap cannot be read: read /home/u/.quilltap/pairing.json failed: Permission denied. Pairing and the LAN API are paused; restart QuillTap once it is fixed.",
    );
  });

  it("picking another agent leaves the open conversation for a new chat", async () => {
    core(status({ activeConversationId: "conv_i" }));
    conversations.conv_i = conversation("conv_i");
    await mount();
    chooseOption("Switch agent", "Claude Code");
    await flush();
    expect(fake.callsOf("switch_active_agent")[0]?.args).toEqual({ agentId: "claude-code" });
    expect(screen.getByRole("heading", { name: "New Chat" })).toBeTruthy();
    expect(screen.getByTestId("agent-pill").textContent).toBe("Claude Code");
  });

  it("opening and archiving the open conversation", async () => {
    core();
    conversations.conv_j = conversation("conv_j", { title: "Jay" });
    fake.answer("list_conversations", [{ ...conversations.conv_j, messageCount: 0 }]);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /^Jay/ }));
    await flush();
    expect(fake.callsOf("activate_conversation")[0]?.args).toEqual({ conversationId: "conv_j" });
    expect(screen.getByRole("heading", { name: "Jay" })).toBeTruthy();
  });
});

describe("composer send arguments", () => {
  async function typed(folder: string) {
    fireEvent.click(screen.getByTitle(/^(\/|No working directory set)/));
    await flush();
    const popup = screen.getByRole("dialog");
    fireEvent.change(within(popup).getByRole("textbox"), { target: { value: folder } });
    fireEvent.click(within(popup).getByRole("button", { name: "Bind this directory" }));
    await flush();
  }
  async function cleared() {
    fireEvent.click(screen.getByTitle("/home/u/proj"));
    await flush();
    fireEvent.click(screen.getByTitle("Clear preference, back to CLI default location"));
    await flush();
  }
  async function approval(mode: string) {
    chooseOption("Approval mode", new RegExp(`^Approve ${mode}`));
    await flush();
  }

  it.each<[string, string | null, () => Promise<void>, Record<string, unknown>]>([
    [
      "a new chat without choices takes the agent's folder",
      null,
      async () => {},
      {
        conversationId: null,
        workdir: "/home/u/proj",
        approvalMode: null,
      },
    ],
    [
      "a new chat with a typed folder",
      null,
      () => typed("/w/typed"),
      {
        conversationId: null,
        workdir: "/w/typed",
        approvalMode: null,
      },
    ],
    [
      "a new chat after Clear sends no folder",
      null,
      cleared,
      {
        conversationId: null,
        workdir: null,
        approvalMode: null,
      },
    ],
    [
      "a new chat with an approval choice",
      null,
      () => approval("askAll"),
      {
        conversationId: null,
        workdir: "/home/u/proj",
        approvalMode: "askAll",
      },
    ],
    [
      "an open conversation sends neither folder nor mode",
      "conv_open",
      async () => {},
      { conversationId: "conv_open", workdir: null, approvalMode: null },
    ],
  ])("%s", async (_name, openId, choose, args) => {
    core(status({ activeConversationId: openId }));
    conversations.conv_open = conversation("conv_open", { workdirOverride: "/w/bound" });
    conversations.conv_sent = conversation("conv_sent");
    fake
      .answer("send_command", "conv_sent")
      .answer("browse_roots", {
        platform: "linux",
        pathSeparator: "/",
        homeDir: "/home/u",
        drives: ["/"],
      })
      .answer("browse_folder", {
        path: "/home/u",
        parentPath: "/home",
        entries: [],
        truncated: false,
      })
      .answer("set_conversation_approval_mode", null)
      .answer("set_conversation_workdir", null);
    await mount();
    await choose();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  go  " } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    await flush();
    expect(fake.callsOf("send_command")).toHaveLength(1);
    expect(fake.callsOf("send_command")[0]?.args).toEqual({ text: "go", ...args });
  });

  it("a failed send gives the text back to an empty draft, but never over new text", async () => {
    core();
    fake.fail("send_command", "agent is not installed");
    await mount();
    const box = () => screen.getByRole("textbox") as HTMLTextAreaElement;
    fireEvent.change(box(), { target: { value: "first prompt" } });
    fireEvent.keyDown(box(), { key: "Enter" });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("agent is not installed");
    expect(box().value).toBe("first prompt");

    fake.hold("send_command");
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(box().value).toBe("");
    fireEvent.change(box(), { target: { value: "typed meanwhile" } });
    fake.release("send_command");
    await flush();
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(box().value).toBe("typed meanwhile");
  });

  it("a failure after the prompt went out does not give it back", async () => {
    core();
    fake.answer("send_command", "conv_missing");
    await mount();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "sent" } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("conversation not found");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("");
  });
});
