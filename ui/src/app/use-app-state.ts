// The main view's state as one hook over the bridge: what it reads at start and by polling,
// how it reacts to the core's events (through DeltaQueue and TerminalEventReads), and the
// actions its children call, of fixed identity (Forwarder). Pure rules live in state-helpers.
import {
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";
import { commands, listen, type Unlisten } from "@/lib/bridge";
import { errorText } from "@/lib/error-text";
import type * as R from "@/lib/records";
import { finishedSetupMode, initialSetupMode, setupState, type SetupMode } from "@/lib/setup-state";
import { DeltaQueue } from "./delta-queue";
import { DraftBook } from "./draft-book";
import { Forwarder } from "./forwarder";
import {
  type ChatMessage,
  type FolderChoice,
  holdsReply,
  type Keyed,
  modelOptions,
  previewAfterRead,
  recentFolders,
  sameConversation,
  sameJson,
  sameTerminals,
  selectedModelKey,
  type SettingsSection,
  splitModelKey,
  type StreamingPreview,
} from "./state-helpers";
import { TerminalEventReads } from "./terminal-event-reads";

export const DRAFT_KEY = "__draft__";
export const ALL_FOLDERS = "__all__";
export const DEFAULT_AGENT = "opencode";
export const STATUS_POLL_MS = 5000;
export const TERMINAL_POLL_MS = 2000;
export const OPEN_CONVERSATION_POLL_MS = 700;
export const COPIED_MS = 1500;

// The main view's application state: start-up, polling, event reactions and the actions that
// its children trigger. Reads swallow their failures; guarded actions show theirs in the banner.
export function useAppState() {
  const [status, setStatus] = useState<R.StatusRecord | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>("general");
  const [setupMode, setSetupMode] = useState<SetupMode>(initialSetupMode);
  const [terminals, setTerminals] = useState<R.AgentTerminal[]>([]);
  const [activeAgentId, setActiveAgentId] = useState(DEFAULT_AGENT);
  const [loading, setLoading] = useState(true);
  const [pairing, setPairing] = useState<R.PairingInfo | null>(null);
  const [pairingSuccessCount, setPairingSuccessCount] = useState(0);
  const [globalApproval, setGlobalApproval] = useState<string>("safe");
  const [newChatApproval, setNewChatApproval] = useState<string | null>(null);
  // Kept with the agent they were read for, so another agent's never show.
  const [agentModelsOf, setAgentModelsOf] = useState<Keyed<R.AgentModels> | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [terminalOpen, setTerminalOpen] = useState(false);
  const [conversations, setConversations] = useState<R.ConversationSummary[]>([]);
  const [dirFilter, setDirFilter] = useState(ALL_FOLDERS);
  const [collapsedGroups, setCollapsedGroups] = useState<Record<string, boolean>>({});
  const [openId, setOpenIdState] = useState<string | null>(null);
  const openIdRef = useRef<string | null>(null);
  const [openConversation, setOpenConversation] = useState<R.Conversation | null>(null);
  const [drafts] = useState(() => new DraftBook());
  const [preview, setPreview] = useState<StreamingPreview | null>(null);
  const [agentWorkdirOf, setAgentWorkdirOf] = useState<Keyed<string> | null>(null);
  const [newChatFolder, setNewChatFolder] = useState<FolderChoice>(undefined);
  const currentAgentRef = useRef(DEFAULT_AGENT);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The streamed reply is drawn as a transition: a long reply's new rows are drawn a few at a
  // time between frames, and a keystroke goes first.
  const [deltas] = useState(
    () =>
      new DeltaQueue((delta) => {
        const conversationId = delta.conversationId ?? "";
        startTransition(() =>
          setPreview((current) =>
            current && current.commandId === delta.commandId
              ? { ...current, text: delta.text }
              : { conversationId, commandId: delta.commandId, text: delta.text },
          ),
        );
      }),
  );
  const changePreview = useCallback(
    (change: (current: StreamingPreview | null) => StreamingPreview | null) => {
      deltas.flush();
      setPreview(change);
    },
    [deltas],
  );
  // A terminal read that brings new lines is drawn as a transition too.
  const [terminalEvents] = useState(
    () =>
      new TerminalEventReads(commands.getTerminalState, (fresh) =>
        startTransition(() => setTerminals((held) => (sameTerminals(held, fresh) ? held : fresh))),
      ),
  );
  const keepTerminals = useCallback(
    (fresh: R.AgentTerminal[]) => terminalEvents.keep(fresh),
    [terminalEvents],
  );

  const setOpenId = useCallback((id: string | null) => {
    openIdRef.current = id;
    setOpenIdState(id);
  }, []);

  // Stores a conversation record read for the open id, unless it no longer is the open one.
  const keepConversation = useCallback((record: R.Conversation) => {
    if (openIdRef.current === record.id) {
      setOpenConversation((held) => (sameConversation(held, record) ? held : record));
    }
  }, []);

  const reads = useMemo(
    () => ({
      status: async () => {
        try {
          const record = await commands.getStatus();
          setStatus((held) => sameJson(held, record));
          setActiveAgentId(record.activeAgentId || DEFAULT_AGENT);
        } catch {
          // The previous record stays.
        }
      },
      terminals: async () => {
        try {
          keepTerminals(await commands.getTerminalState());
        } catch {
          // The previous list stays.
        }
      },
      pairingAndApproval: async () => {
        try {
          const [info, mode] = await Promise.all([
            commands.getPairingInfo(),
            commands.getApprovalMode(),
          ]);
          setPairing((held) => sameJson(held, info));
          setGlobalApproval(mode);
        } catch {
          // Neither is stored when either fails.
        }
      },
      list: async () => {
        try {
          const fresh = await commands.listConversations(true);
          setConversations((held) => sameJson(held, fresh));
        } catch {
          // The previous list stays.
        }
      },
      // A read that ends after another conversation was opened is dropped, so the chat shown,
      // the highlighted row and the send target stay one.
      open: async (id: string) => {
        try {
          const record = await commands.getConversation(id);
          if (openIdRef.current !== id) {
            return;
          }
          keepConversation(record);
          changePreview((current) => previewAfterRead(current, record));
        } catch {
          if (openIdRef.current === id) {
            setOpenConversation(null);
          }
        }
      },
      agentModels: async (agentId: string) => {
        let models: R.AgentModels | null = null;
        try {
          models = await commands.getAgentModels(agentId);
        } catch {
          models = null;
        }
        // A read that ends after the agent changed is stale.
        if (currentAgentRef.current === agentId) {
          setAgentModelsOf({ agentId, value: models });
        }
      },
      agentWorkdir: async (agentId: string) => {
        let folder: string | null = null;
        try {
          folder = await commands.getAgentWorkdir(agentId);
        } catch {
          folder = null;
        }
        if (currentAgentRef.current === agentId) {
          setAgentWorkdirOf({ agentId, value: folder });
        }
      },
    }),
    [keepConversation, keepTerminals, changePreview],
  );

  // Start-up sequence, polling and events, from mount to unmount.
  useEffect(() => {
    let alive = true;
    void (async () => {
      await Promise.all([
        reads.status(),
        reads.terminals(),
        reads.pairingAndApproval(),
        reads.list(),
      ]);
      try {
        const again = await commands.getStatus();
        if (again.activeConversationId && alive) {
          setOpenId(again.activeConversationId);
          const record = await commands.getConversation(again.activeConversationId);
          if (alive) {
            keepConversation(record);
          }
        }
      } catch {
        // The id may stay set without a record.
      }
      if (alive) {
        setLoading(false);
      }
    })();

    const slow = setInterval(() => {
      void reads.status();
      void reads.pairingAndApproval();
      void reads.list();
    }, STATUS_POLL_MS);
    // While a run reports lines, the reads its events ask for keep the terminals fresher than the
    // poll would; a poll read beside them would bring the whole log once more for nothing.
    const fast = setInterval(() => {
      if (!terminalEvents.readWithin(TERMINAL_POLL_MS)) {
        void reads.terminals();
      }
    }, TERMINAL_POLL_MS);

    const subscriptions: Promise<Unlisten>[] = [
      listen("terminal-updated", () => terminalEvents.request()),
      listen("active-agent-changed", (e) => {
        setActiveAgentId(e.payload);
        void reads.terminals();
      }),
      listen("runtime-state-changed", () => void reads.status()),
      listen("pairing-revealed", () => {
        setSettingsSection("pairing");
        setSettingsOpen(true);
        void reads.pairingAndApproval();
      }),
      listen("device-paired", () => {
        setPairingSuccessCount((n) => n + 1);
        void reads.pairingAndApproval();
      }),
      listen("refresh-agents", () => {
        void reads.status();
        void reads.terminals();
      }),
      listen("conversations-changed", () => {
        void reads.list();
        const id = openIdRef.current;
        if (id) {
          void reads.open(id);
        }
      }),
      listen("conversation-delta", (e) => deltas.push(e)),
      listen("active-conversation-changed", (e) => {
        const id = e.payload ?? null;
        setOpenId(id);
        if (id) {
          void reads.open(id);
        } else {
          setOpenConversation(null);
        }
      }),
    ];

    return () => {
      alive = false;
      clearInterval(slow);
      clearInterval(fast);
      for (const subscription of subscriptions) {
        void subscription.then((unlisten) => unlisten());
      }
      deltas.stop();
      terminalEvents.stop();
      if (copiedTimer.current) {
        clearTimeout(copiedTimer.current);
      }
    };
  }, [reads, setOpenId, keepConversation, deltas, terminalEvents]);

  // Derived values.
  const currentAgent = openConversation?.agentId || activeAgentId;
  const agentModels = agentModelsOf?.agentId === currentAgent ? agentModelsOf.value : null;
  const agentWorkdir = agentWorkdirOf?.agentId === currentAgent ? agentWorkdirOf.value : null;
  const agents = useMemo(() => status?.agents ?? [], [status]);
  const agentNames = useMemo(() => Object.fromEntries(agents.map((a) => [a.id, a.name])), [agents]);
  const currentAgentName =
    agents.find((a) => a.id === currentAgent)?.name ?? openConversation?.agentId ?? currentAgent;
  const runtimeState = status?.runtimeState ?? "idle";
  const installedAgents = agents.filter((a) => a.installed);
  const currentTerminal = terminals.find((t) => t.agentId === currentAgent) ?? null;
  const busy = openConversation?.latestCommandId != null || currentTerminal?.status === "running";
  const recent = useMemo(() => recentFolders(conversations), [conversations]);
  const shownFolder = openId
    ? openConversation
      ? openConversation.workdirOverride
      : agentWorkdir
    : newChatFolder !== undefined
      ? newChatFolder
      : agentWorkdir;
  const messages = useMemo<ChatMessage[]>(() => {
    const list: ChatMessage[] = (openConversation?.messages ?? []).map((m) => ({
      id: m.id,
      role: m.role,
      text: m.text,
      createdAtMs: m.createdAtMs,
    }));
    // The run's last delta may come after a read already found its reply stored: that preview
    // is not drawn beside the stored reply (the next read drops it).
    if (
      preview &&
      openId &&
      preview.conversationId === openId &&
      preview.text !== "" &&
      !(openConversation && holdsReply(openConversation, preview.commandId))
    ) {
      list.push({ id: `streaming_${preview.commandId}`, role: "assistant", text: preview.text });
    }
    return list;
  }, [openConversation, preview, openId]);
  const draftKey = openId ?? DRAFT_KEY;
  const options = useMemo(() => modelOptions(agentModels), [agentModels]);
  const modelKey = selectedModelKey(options, openConversation, agentModels);
  const shownApproval = openConversation?.approvalMode || newChatApproval || globalApproval;

  // The agent models and default folder follow the current agent.
  useEffect(() => {
    currentAgentRef.current = currentAgent;
    void reads.agentModels(currentAgent);
    void reads.agentWorkdir(currentAgent);
  }, [currentAgent, reads]);

  // ... and the models once more each time the settings dialog closes.
  const settingsWasOpen = useRef(false);
  useEffect(() => {
    if (settingsWasOpen.current && !settingsOpen) {
      void reads.agentModels(currentAgentRef.current);
    }
    settingsWasOpen.current = settingsOpen;
  }, [settingsOpen, reads]);

  // The open conversation is re-read while it is busy.
  useEffect(() => {
    if (!openId || !busy) {
      return;
    }
    const timer = setInterval(() => void reads.open(openId), OPEN_CONVERSATION_POLL_MS);
    return () => clearInterval(timer);
  }, [openId, busy, reads]);

  const guarded = async (steps: () => Promise<void>) => {
    setError(null);
    try {
      await steps();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const actions = {
    send: (text: string) => {
      const key = openIdRef.current ?? DRAFT_KEY;
      return guarded(async () => {
        const id = openIdRef.current;
        const workdir = id ? null : newChatFolder !== undefined ? newChatFolder : agentWorkdir;
        const approval = id ? null : newChatApproval;
        let conversationId: string;
        try {
          conversationId = await commands.sendCommand(text, id, workdir, approval);
        } catch (failure) {
          // The prompt is not lost: it goes back to its draft unless something new was typed.
          if (!drafts.get(key)) {
            drafts.set(key, text);
          }
          throw failure;
        }
        setOpenId(conversationId);
        changePreview(() => null);
        setNewChatFolder(undefined);
        setNewChatApproval(null);
        await reads.list();
        keepConversation(await commands.getConversation(conversationId));
        await reads.terminals();
      });
    },
    pickAgent: (id: string) =>
      guarded(async () => {
        if (id === currentAgent) {
          return;
        }
        await commands.switchActiveAgent(id);
        setActiveAgentId(id);
        await reads.terminals();
        if (openIdRef.current && openConversation && openConversation.agentId !== id) {
          setOpenId(null);
          setOpenConversation(null);
          setNewChatApproval(null);
        }
      }),
    pickModel: (value: string) =>
      guarded(async () => {
        const { providerId, modelId } = splitModelKey(value);
        const id = openIdRef.current;
        if (id) {
          await commands.setConversationModel(id, modelId, providerId);
          setOpenConversation((record) =>
            record && record.id === id
              ? { ...record, modelOverride: modelId, modelProviderOverride: providerId }
              : record,
          );
        } else {
          await commands.setDefaultModel(currentAgent, modelId, providerId);
          await reads.agentModels(currentAgent);
        }
      }),
    pickApproval: (mode: string) =>
      guarded(async () => {
        const id = openIdRef.current;
        if (id) {
          await commands.setConversationApprovalMode(id, mode);
          setOpenConversation((record) =>
            record && record.id === id ? { ...record, approvalMode: mode } : record,
          );
        } else {
          setNewChatApproval(mode);
        }
      }),
    pickFolder: (path: string | null) =>
      guarded(async () => {
        const id = openIdRef.current;
        if (id) {
          const value = path ?? "";
          await commands.setConversationWorkdir(id, value);
          setOpenConversation((record) =>
            record && record.id === id ? { ...record, workdirOverride: value || null } : record,
          );
          await reads.list();
        } else {
          setNewChatFolder(path);
        }
      }),
    clearTerminal: () =>
      guarded(async () => {
        await commands.clearTerminal(currentAgent);
      }),
    revealPairing: () =>
      guarded(async () => {
        setPairing(await commands.revealPairingCode());
      }),
    regeneratePairing: () =>
      guarded(async () => {
        setPairing(await commands.regeneratePairingCode());
      }),
    copyPairing: () =>
      guarded(async () => {
        const code = pairing?.code;
        if (!code) {
          return;
        }
        try {
          await navigator.clipboard.writeText(code);
        } catch (failure) {
          throw errorText(failure);
        }
        setCopied(true);
        if (copiedTimer.current) {
          clearTimeout(copiedTimer.current);
        }
        copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }),
    newChat: () => {
      setOpenId(null);
      setOpenConversation(null);
      setNewChatFolder(undefined);
      setNewChatApproval(null);
      setSettingsOpen(false);
    },
    openConversation: (id: string) =>
      guarded(async () => {
        await commands.activateConversation(id);
        if (openIdRef.current !== id) {
          // The chat shown until the new one's record arrives is none, never the previous one.
          setOpenId(id);
          setOpenConversation(null);
        }
        setSettingsOpen(false);
        keepConversation(await commands.getConversation(id));
      }),
    archive: (id: string) =>
      guarded(async () => {
        await commands.setConversationArchived(id, true);
        if (id === openIdRef.current) {
          setOpenId(null);
          setOpenConversation(null);
        }
        await reads.list();
      }),
    restore: (id: string) =>
      guarded(async () => {
        await commands.setConversationArchived(id, false);
        await reads.list();
      }),
    remove: (id: string) =>
      guarded(async () => {
        await commands.deleteConversation(id);
        await reads.list();
      }),
    togglePin: (id: string, pinned: boolean) =>
      guarded(async () => {
        await commands.togglePinConversation(id, pinned);
        await reads.list();
      }),
    setDraft: (text: string) => {
      drafts.set(openIdRef.current ?? DRAFT_KEY, text);
    },
    clearError: () => setError(null),
    toggleTerminal: () => setTerminalOpen((open) => !open),
    collapseTerminal: () => setTerminalOpen(false),
    openSettings: (section?: SettingsSection) => {
      if (section) {
        setSettingsSection(section);
      }
      setSettingsOpen(true);
    },
    showSettings: () => setSettingsOpen(true),
    closeSettings: () => setSettingsOpen(false),
    setSettingsSection,
    runSetupAgain: () => {
      setupState.reset();
      setSettingsOpen(false);
      setSetupMode("wizard");
    },
    completeSetup: () => setSetupMode("wizard"),
    finishSetup: () => setSetupMode(finishedSetupMode()),
    setDirFilter,
    toggleGroup: (key: string) => setCollapsedGroups((all) => ({ ...all, [key]: !all[key] })),
  };

  // The actions keep their identity for the life of the view and run the latest closures, so
  // the children that take them draw again only when their own data changes.
  const [forwarder] = useState(() => new Forwarder<typeof actions>());
  useLayoutEffect(() => forwarder.use(actions));

  return {
    loading,
    status,
    error,
    setupMode,
    settingsOpen,
    settingsSection,
    terminals,
    pairing,
    pairingSuccessCount,
    copied,
    terminalOpen,
    conversations,
    dirFilter,
    collapsedGroups,
    openId,
    openConversation,
    preview,
    agents,
    agentNames,
    installedAgents,
    currentAgent,
    currentAgentName,
    runtimeState,
    currentTerminal,
    busy,
    recentFolders: recent,
    shownFolder: shownFolder ?? null,
    messages,
    drafts,
    draftKey,
    modelOptions: options,
    modelKey,
    shownApproval,
    actions: forwarder.stable,
  };
}

export type AppState = ReturnType<typeof useAppState>;
