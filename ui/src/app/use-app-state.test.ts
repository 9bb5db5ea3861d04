import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import type { AgentModels, Conversation } from "@/lib/records";
import { FakeTransport } from "@/test/fake-transport";
import {
  modelOptions,
  recentFolders,
  sameTerminals,
  selectedModelKey,
  splitModelKey,
} from "./state-helpers";
import { TERMINAL_EVENT_GAP_MS, terminalEventGap } from "./terminal-event-reads";
import { TERMINAL_POLL_MS, useAppState } from "./use-app-state";

function conversation(id: string, extra: Partial<Conversation> = {}): Conversation {
  return {
    id,
    agentId: "opencode",
    title: id,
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

function models(extra: Partial<AgentModels> = {}): AgentModels {
  return {
    agentId: "opencode",
    providers: [
      {
        id: "a",
        name: "A",
        models: [{ id: "m", name: "M", available: true, isActive: false, isDefault: false }],
      },
      {
        id: "b::x",
        name: "B",
        models: [{ id: "m", name: "M", available: true, isActive: false, isDefault: false }],
      },
    ],
    activeModelId: null,
    preferredModelId: null,
    preferredProviderId: null,
    preferredStillValid: false,
    configVersion: "",
    ...extra,
  };
}

let fake: FakeTransport;

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function mounted(active: string | null = null) {
  fake = new FakeTransport()
    .answer("get_status", {
      agents: [],
      activeAgentId: "opencode",
      runtimeState: "online",
      activeConversationId: active,
    })
    .answer("get_terminal_state", [])
    .answer("get_pairing_info", { code: "654321" })
    .answer("get_approval_mode", "askAll")
    .answer("list_conversations", [])
    .answer("get_conversation", ({ conversationId }: Record<string, unknown>) =>
      conversation(String(conversationId)),
    )
    .answer("get_agent_models", models())
    .answer("get_agent_workdir", "/agent/dir");
  for (const cmd of [
    "set_conversation_archived",
    "delete_conversation",
    "toggle_pin_conversation",
    "set_conversation_model",
    "set_default_model",
    "set_conversation_workdir",
    "set_conversation_approval_mode",
    "clear_terminal",
    "activate_conversation",
  ]) {
    fake.answer(cmd, null);
  }
  setTransportForTest(fake);
  const hook = renderHook(() => useAppState());
  await flush();
  await flush();
  return hook;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("derived values", () => {
  it.each([
    ["", { providerId: null, modelId: null }],
    ["p::m", { providerId: "p", modelId: "m" }],
    ["p::m::n", { providerId: "p", modelId: "m::n" }],
  ])("model key %j splits at the first ::", (key, parts) => {
    expect(splitModelKey(key)).toEqual(parts);
  });

  it.each([
    [
      "the override with its provider",
      conversation("c", { modelOverride: "m", modelProviderOverride: "b::x" }),
      models(),
      "b::x::m",
    ],
    [
      "the preferred model and provider",
      null,
      models({ preferredModelId: "m", preferredProviderId: "b::x" }),
      "b::x::m",
    ],
    ["the active model of any provider", null, models({ activeModelId: "m" }), "a::m"],
    ["nothing that matches", null, models({ activeModelId: "zz" }), ""],
    [
      "a provider that lists no such model",
      null,
      models({ preferredModelId: "m", preferredProviderId: "c" }),
      "",
    ],
  ])("selects %s", (_, open, agentModels, key) => {
    expect(selectedModelKey(modelOptions(agentModels), open, agentModels)).toBe(key);
  });

  it("lists distinct recent folders in list order", () => {
    const list = ["/b", null, "/a", "/b", ""].map((w, i) => ({
      ...conversation(`c${i}`, { workdirOverride: w }),
      messageCount: 0,
    }));
    expect(recentFolders(list)).toEqual(["/b", "/a"]);
  });
});

describe("re-reads that bring nothing new", () => {
  const reads = () => fake.callsOf("get_terminal_state").length;
  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };

  const terminal = (ids: number[], status = "running", last = "line") => [
    {
      agentId: "opencode",
      agentName: "OpenCode",
      status,
      outputLines: ids.map((id, i) => ({
        id,
        text: i === ids.length - 1 ? last : `line ${id}`,
        type: "normal",
      })),
    },
  ];

  it.each([
    ["the same lines", terminal([0, 1, 2]), true],
    ["a capped log that moved on by one", terminal([1, 2, 3]), false],
    ["a cleared log that grew back to the same ids", terminal([0, 1, 2], "running", "new"), false],
    ["another status", terminal([0, 1, 2], "idle"), false],
    ["one more line", terminal([0, 1, 2, 3]), false],
    ["no terminal", [], false],
  ])("terminals: %s -> same %s", (_, fresh, same) => {
    expect(sameTerminals(terminal([0, 1, 2]), fresh)).toBe(same);
  });

  it("keep the records the page holds, so nothing draws again", async () => {
    const { result } = await mounted("conv_1");
    fake.answer("get_terminal_state", terminal([0, 1]));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    const held = {
      terminals: result.current.terminals,
      conversation: result.current.openConversation,
      list: result.current.conversations,
      status: result.current.status,
    };
    act(() => fake.emit("conversations-changed", { id: "conv_1" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(fake.callsOf("get_conversation").length).toBeGreaterThan(1);
    expect(result.current.terminals).toBe(held.terminals);
    expect(result.current.openConversation).toBe(held.conversation);
    expect(result.current.conversations).toBe(held.list);
    expect(result.current.status).toBe(held.status);
    fake.answer("get_terminal_state", terminal([1, 2]));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(result.current.terminals).not.toBe(held.terminals);
  });

  it.each([
    [[], 250],
    [[4_000], 250],
    [[8_000, 100], 500],
    [[16_000], 1000],
    [[20_000], 1000],
  ])("terminals with %j lines: reads from events %i ms apart", (counts, gap) => {
    const terminals = counts.map((n, i) => ({
      agentId: `a${i}`,
      agentName: `A${i}`,
      status: "running",
      outputLines: Array.from({ length: n }, (_, id) => ({ id, text: "x", type: "normal" })),
    }));
    expect(terminalEventGap(terminals)).toBe(gap);
  });

  it("terminal events are served by one read a frame, reads at least 250 ms apart", async () => {
    await mounted();
    fake.hold("get_terminal_state");
    const before = reads();
    for (let i = 0; i < 5; i++) {
      act(() => fake.emit("terminal-updated", {}));
    }
    expect(reads() - before).toBe(0);
    await advance(16);
    expect(reads() - before).toBe(1);
    // Events while the read runs: one more read once it has ended, not sooner than 250 ms after
    // the first began.
    for (let i = 0; i < 5; i++) {
      act(() => fake.emit("terminal-updated", {}));
    }
    fake.release("get_terminal_state");
    await advance(100);
    expect(reads() - before).toBe(1);
    await advance(TERMINAL_EVENT_GAP_MS);
    expect(reads() - before).toBe(2);
    // Nothing new asked for: no more reads from events.
    await advance(TERMINAL_EVENT_GAP_MS * 2);
    expect(reads() - before).toBe(2);
  });

  it("the 2 s poll reads the terminals unless an event's read began less than 2 s before", async () => {
    await mounted();
    // Find the poll's phase: the step in which it reads.
    let before = reads();
    for (let waited = 0; reads() === before && waited <= TERMINAL_POLL_MS; waited += 100) {
      await advance(100);
    }
    expect(reads() - before).toBe(1);
    // An event's read just before the next tick stands in for it.
    await advance(TERMINAL_POLL_MS - 300);
    before = reads();
    act(() => fake.emit("terminal-updated", {}));
    await advance(16);
    expect(reads() - before).toBe(1);
    await advance(400);
    expect(reads() - before).toBe(1);
    // The tick after that is more than 2 s after the event's read: it reads.
    await advance(TERMINAL_POLL_MS);
    expect(reads() - before).toBe(2);
  });
});

describe("actions", () => {
  it("archiving the open conversation returns to a new chat; another one leaves it open", async () => {
    const { result } = await mounted("conv_1");
    expect(result.current.openId).toBe("conv_1");
    await act(() => result.current.actions.archive("conv_2"));
    expect(result.current.openId).toBe("conv_1");
    await act(() => result.current.actions.archive("conv_1"));
    expect(result.current.openId).toBeNull();
    expect(result.current.openConversation).toBeNull();
    expect(fake.callsOf("set_conversation_archived").map((c) => c.args)).toEqual([
      { conversationId: "conv_2", archived: true },
      { conversationId: "conv_1", archived: true },
    ]);
  });

  it.each([
    [
      "restore",
      (a: ReturnType<typeof useAppState>["actions"]) => a.restore("c"),
      "set_conversation_archived",
      { conversationId: "c", archived: false },
    ],
    [
      "delete",
      (a: ReturnType<typeof useAppState>["actions"]) => a.remove("c"),
      "delete_conversation",
      { conversationId: "c" },
    ],
    [
      "pin",
      (a: ReturnType<typeof useAppState>["actions"]) => a.togglePin("c", true),
      "toggle_pin_conversation",
      { conversationId: "c", pinned: true },
    ],
  ] as const)("%s calls its command and re-reads the list", async (_, run, cmd, args) => {
    const { result } = await mounted();
    const lists = fake.callsOf("list_conversations").length;
    await act(() => run(result.current.actions));
    expect(fake.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(fake.callsOf("list_conversations").length).toBe(lists + 1);
  });

  it("a model pick goes to the open conversation, else to the agent's default", async () => {
    const { result } = await mounted("conv_1");
    await act(() => result.current.actions.pickModel("b::x::m"));
    expect(fake.callsOf("set_conversation_model")[0]?.args).toEqual({
      conversationId: "conv_1",
      modelId: "x::m",
      providerId: "b",
    });
    expect(result.current.openConversation?.modelOverride).toBe("x::m");
    act(() => result.current.actions.newChat());
    await act(() => result.current.actions.pickModel(""));
    expect(fake.callsOf("set_default_model")[0]?.args).toEqual({
      agentId: "opencode",
      modelId: null,
      providerId: null,
    });
  });

  it("folder and approval picks change the open conversation or the new chat's choices", async () => {
    const { result } = await mounted("conv_1");
    await act(() => result.current.actions.pickFolder(null));
    expect(fake.callsOf("set_conversation_workdir")[0]?.args).toEqual({
      conversationId: "conv_1",
      workdir: "",
    });
    await act(() => result.current.actions.pickApproval("auto"));
    expect(result.current.shownApproval).toBe("auto");

    act(() => result.current.actions.newChat());
    expect(result.current.shownFolder).toBe("/agent/dir");
    expect(result.current.shownApproval).toBe("askAll");
    await act(() => result.current.actions.pickFolder(null));
    expect(result.current.shownFolder).toBeNull();
    await act(() => result.current.actions.pickFolder("/picked"));
    await act(() => result.current.actions.pickApproval("safe"));
    expect(result.current.shownFolder).toBe("/picked");
    expect(result.current.shownApproval).toBe("safe");
    expect(fake.callsOf("set_conversation_workdir")).toHaveLength(1);
  });

  it("copying the code sets copied for 1500 ms after the last press", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { result } = await mounted();
    await act(() => result.current.actions.copyPairing());
    expect(writeText).toHaveBeenCalledWith("654321");
    expect(result.current.copied).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    await act(() => result.current.actions.copyPairing());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(result.current.copied).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(result.current.copied).toBe(false);
  });

  it("drafts are kept per conversation and for the new chat", async () => {
    const { result } = await mounted("conv_1");
    const draft = () => result.current.drafts.get(result.current.draftKey);
    act(() => result.current.actions.setDraft("for one"));
    act(() => result.current.actions.newChat());
    expect(draft()).toBe("");
    act(() => result.current.actions.setDraft("fresh"));
    await act(() => result.current.actions.openConversation("conv_1"));
    expect(draft()).toBe("for one");
    act(() => result.current.actions.newChat());
    expect(draft()).toBe("fresh");
  });

  it("closing the settings dialog re-reads the agent models", async () => {
    const { result } = await mounted();
    act(() => result.current.actions.openSettings("models"));
    expect(result.current.settingsSection).toBe("models");
    const reads = fake.callsOf("get_agent_models").length;
    act(() => result.current.actions.closeSettings());
    await flush();
    expect(fake.callsOf("get_agent_models").length).toBe(reads + 1);
  });

  it("running the setup again clears the stored flags and shows the wizard", async () => {
    window.localStorage.setItem("quilltap.setup.completed", "1");
    window.localStorage.setItem("quilltap.setup.snapshot", "{}");
    const { result } = await mounted();
    expect(result.current.setupMode).toBe("none");
    act(() => result.current.actions.openSettings());
    act(() => result.current.actions.runSetupAgain());
    expect(result.current.setupMode).toBe("wizard");
    expect(result.current.settingsOpen).toBe(false);
    expect(window.localStorage.length).toBe(0);
  });

  it("a failed read of the open conversation empties it while the id stays", async () => {
    const { result } = await mounted("conv_1");
    expect(result.current.openConversation?.id).toBe("conv_1");
    fake.fail("get_conversation", "conversation not found");
    act(() => fake.emit("conversations-changed", { id: "conv_1" }));
    await flush();
    expect(result.current.openConversation).toBeNull();
    expect(result.current.openId).toBe("conv_1");
    expect(result.current.error).toBeNull();
  });

  it("unmounting stops the polls and releases the subscriptions", async () => {
    const { unmount } = await mounted();
    unmount();
    await flush();
    const calls = fake.calls.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    fake.emit("terminal-updated", {});
    expect(fake.calls.length - calls).toBe(0);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(9);
  });
});
