// The page's only road to the core. Two transports, chosen once when the module loads:
// - a page server (the test bridge, or the page the browser shows where the shell has no window),
//   when the page was opened as http://127.0.0.1:<port>/#token=<token>, followed by
//   "&window=none" for a page in the browser: the token is taken from the fragment and removed
//   from the address bar; commands are
//   POST /invoke/<command> with the argument object as body and the bearer token, events come
//   from one stream of GET /events with the token (`event: <name>`, `data: <json>`, a blank
//   line), read by the page itself (see EventFrames);
// - the window's script message handler `invoke`, whose message is {"cmd": name, "args": object}
//   and whose reply is the text {"ok": result} or {"err": "text"}; the shell delivers events by
//   calling window.__qtEmit(<name JSON>, <payload JSON text>).
// Both replies share one envelope. Views import only the typed wrappers below, never the
// transport. Nothing here logs arguments or results.
import type * as R from "./records";
import type { FromBridgeWorker, ToBridgeWorker } from "./bridge-worker";
import { TerminalReplyReader } from "./terminal-reply";
import {
  DEFERRED_FROM,
  EventFrames,
  JsonText,
  followEvents,
  framePayload,
  postCommand,
  replyKey,
  sameBytes,
} from "./event-frames";

export { DEFERRED_FROM, EventFrames, JsonText, framePayload };

const utf8 = new TextEncoder();

type Args = Record<string, unknown>;

// Each desktop command the page calls: its argument object and its result.
export interface Commands {
  get_status: [Record<string, never>, R.StatusRecord];
  get_agents: [Record<string, never>, R.AgentEntryApi[]];
  get_pairing_info: [Record<string, never>, R.PairingInfo];
  reveal_pairing_code: [Record<string, never>, R.PairingInfo];
  regenerate_pairing_code: [Record<string, never>, R.PairingInfo];
  get_approval_mode: [Record<string, never>, R.ApprovalMode];
  get_terminal_state: [Record<string, never>, R.AgentTerminal[]];
  switch_active_agent: [{ agentId: string }, null];
  send_command: [
    {
      text: string;
      conversationId: string | null;
      workdir: string | null;
      approvalMode: string | null;
    },
    string,
  ];
  clear_terminal: [{ agentId: string }, null];
  get_agent_models: [{ agentId: string }, R.AgentModels];
  set_default_model: [{ agentId: string; modelId: string | null; providerId: string | null }, null];
  get_agent_workdir: [{ agentId: string }, string | null];
  browse_roots: [Record<string, never>, R.PlatformInfo];
  browse_folder: [{ path: string | null }, R.FolderListing];
  list_conversations: [{ includeArchived: boolean }, R.ConversationSummary[]];
  get_conversation: [{ conversationId: string }, R.Conversation];
  activate_conversation: [{ conversationId: string }, null];
  set_conversation_archived: [{ conversationId: string; archived: boolean }, null];
  delete_conversation: [{ conversationId: string }, null];
  toggle_pin_conversation: [{ conversationId: string; pinned: boolean }, null];
  set_conversation_workdir: [{ conversationId: string; workdir: string }, null];
  set_conversation_approval_mode: [{ conversationId: string; mode: string | null }, null];
  set_conversation_model: [
    { conversationId: string; modelId: string | null; providerId: string | null },
    null,
  ];
  check_environment: [Record<string, never>, R.EnvironmentStatus];
  get_node_versions: [Record<string, never>, R.NodeVersion[]];
  install_nvm: [Record<string, never>, R.NvmInstallResult];
  install_node: [{ version: string }, string];
  installed_node_versions: [{ activeNodePath: string | null }, R.InstalledNode[]];
  switch_node_default: [{ version: string }, null];
  install_agent_cli: [{ agentId: string; methodId: string }, R.AgentInstallInfo];
  update_agent_cli: [{ agentId: string }, R.AgentInstallInfo];
  get_model_providers: [Record<string, never>, R.ProviderStateResponse];
  save_model_provider: [{ provider: R.ModelProviderInput }, R.ProviderStateResponse];
  delete_model_provider: [{ id: string }, R.ProviderStateResponse];
  set_model_proxy: [{ enabled: boolean; port: number }, R.ProviderStateResponse];
  set_model_failover: [{ enabled: boolean }, R.ProviderStateResponse];
  get_cli_takeover: [Record<string, never>, R.TakeoverStatus];
  get_provider_catalog: [Record<string, never>, R.ProviderCatalogEntry[]];
  fetch_provider_models: [{ providerId: string; apiKey: string | null }, string[]];
  get_opencode_providers: [Record<string, never>, R.OpenCodeProviderView];
  save_opencode_provider: [{ entry: R.OpenCodeProviderEntry }, R.OpenCodeProviderView];
  delete_opencode_provider: [{ id: string }, R.OpenCodeProviderView];
  get_claude_provider: [Record<string, never>, R.ClaudeProviderView];
  save_claude_provider: [{ entry: R.ClaudeProviderEntry }, R.ClaudeProviderView];
  delete_claude_provider: [Record<string, never>, R.ClaudeProviderView];
  get_codex_providers: [Record<string, never>, R.CodexProviderView];
  save_codex_provider: [{ entry: R.CodexProviderEntry }, R.CodexProviderView];
  delete_codex_provider: [{ id: string }, R.CodexProviderView];
  activate_codex_provider: [{ id: string }, R.CodexProviderView];
  get_pi_providers: [Record<string, never>, R.PiProviderView];
  save_pi_provider: [{ entry: R.PiProviderEntry }, R.PiProviderView];
  delete_pi_provider: [{ id: string }, R.PiProviderView];
  activate_pi_provider: [{ id: string; model: null }, R.PiProviderView];
}

export type CommandName = keyof Commands;

// Each UI event the page hears and its payload.
export interface Events {
  "terminal-updated": unknown;
  "active-agent-changed": string;
  "runtime-state-changed": unknown;
  "pairing-revealed": unknown;
  "device-paired": unknown;
  "refresh-agents": unknown;
  "conversations-changed": unknown;
  "conversation-delta": R.ConversationDelta;
  "active-conversation-changed": string | null;
  "env-setup-log": R.EnvSetupLog;
  "env-setup-done": R.EnvSetupDone;
}

export type EventName = keyof Events;

export interface DeliveredEvent<P> {
  event: string;
  id: number;
  // Read from its JSON text when first asked for (see JsonText).
  readonly payload: P;
}

export type Unlisten = () => void;

// How commands travel and events arrive; `connect` is called once for the first subscription.
export interface Transport {
  invoke(cmd: string, args: Args): Promise<unknown>;
  connect(deliver: (name: string, payload: unknown) => void): void;
}

// The reply envelope shared by both transports.
export function openEnvelope(text: string): unknown {
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    throw "invalid reply from the shell";
  }
  if (reply !== null && typeof reply === "object") {
    if ("err" in reply) {
      throw String((reply as { err: unknown }).err);
    }
    if ("ok" in reply) {
      return (reply as { ok: unknown }).ok;
    }
  }
  throw "invalid reply from the shell";
}

// The last large replies, each kept with its body. A poll re-reads a long terminal or
// conversation every few seconds, and mostly it brings the same megabyte again: an equal body
// gives back the value read before, so nothing is parsed, no garbage of thousands of records is
// left for the script engine to collect, and a view that compares by identity sees no change.
// Through the worker the bodies are compared there and an unchanged one never crosses (the
// worker answers "same"), so an unchanged megabyte never becomes a string either; a changed
// terminal reply is read against the last one, its unchanged lines taken from it (see
// TerminalReplyReader).
// The values are shared: callers never change what a command gives them.
export class ReplyReader {
  private readonly held = new Map<string, { body: string | Uint8Array | null; value: unknown }>();
  private readonly decoder = new TextDecoder();
  private readonly terminals = new TerminalReplyReader();

  // `keep`: the terminals, the open conversation, the list and the chat left last: the polls read
  // the first three again and again; a conversation no longer open is read afresh when it opens.
  // `compare`: bodies are compared here; the worker compares them itself and hands over only
  // those that changed, so its reader keeps no body.
  constructor(
    private readonly keep = 4,
    private readonly compare = true,
  ) {}

  open(cmd: string, args: Args, body: string | Uint8Array): unknown {
    const size = typeof body === "string" ? body.length : body.byteLength;
    if (size < DEFERRED_FROM) {
      return openEnvelope(typeof body === "string" ? body : this.decoder.decode(body));
    }
    const key = replyKey(cmd, JSON.stringify(args));
    const last = this.held.get(key);
    this.held.delete(key);
    if (last?.body && sameBody(last.body, body)) {
      this.held.set(key, last);
      return last.value;
    }
    const value = this.read(cmd, body);
    this.held.set(key, { body: this.compare ? body : null, value });
    for (const oldest of this.held.keys()) {
      if (this.held.size <= this.keep) {
        break;
      }
      this.held.delete(oldest);
    }
    return value;
  }

  // Whether a value is held for this command and these arguments.
  holds(cmd: string, args: Args): boolean {
    return this.held.has(replyKey(cmd, JSON.stringify(args)));
  }

  // The value held for this command and these arguments, which the worker found unchanged; null
  // when none is held any longer.
  again(cmd: string, args: Args): { value: unknown } | null {
    const key = replyKey(cmd, JSON.stringify(args));
    const last = this.held.get(key);
    if (!last) {
      return null;
    }
    this.held.delete(key);
    this.held.set(key, last);
    return { value: last.value };
  }

  private read(cmd: string, body: string | Uint8Array): unknown {
    if (cmd === "get_terminal_state") {
      const read = this.terminals.read(typeof body === "string" ? utf8.encode(body) : body);
      if (read) {
        return read.value;
      }
    }
    return openEnvelope(typeof body === "string" ? body : this.decoder.decode(body));
  }
}

// Whether two reply bodies are the same text.
function sameBody(a: string | Uint8Array, b: string | Uint8Array): boolean {
  if (typeof a === "string" || typeof b === "string") {
    return a === b;
  }
  return sameBytes(a, b);
}

// The fragment of a page opened as /#token=<token>, or as /#token=<token>&window=none when the
// page is open in the browser rather than in a window of the shell. Removes the fragment from
// the address bar so the token is not kept in the history entry or shown.
export function takeFragment(): { token: string; hasWindow: boolean } | null {
  if (typeof window === "undefined") {
    return null;
  }
  const match = /^#token=([^&]+)(&window=none)?$/.exec(window.location.hash);
  if (!match?.[1]) {
    return null;
  }
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
  return { token: decodeURIComponent(match[1]), hasWindow: match[2] === undefined };
}

// The token alone (see takeFragment).
export function takeFragmentToken(): string | null {
  return takeFragment()?.token ?? null;
}

// The page server read from the page's own thread.
export function httpTransport(token: string): Transport {
  const authorization = `Bearer ${token}`;
  const replies = new ReplyReader();
  return {
    async invoke(cmd, args) {
      const response = await postCommand(authorization, cmd, JSON.stringify(args));
      return replies.open(cmd, args, await response.text());
    },
    connect(deliver) {
      void followEvents(authorization, () => new EventFrames(deliver));
    },
  };
}

// What the page needs of a Worker (a test hands over a fake).
export interface WorkerPort {
  postMessage(message: ToBridgeWorker): void;
  addEventListener(
    type: "message",
    listener: (event: MessageEvent<FromBridgeWorker>) => void,
  ): void;
  addEventListener(type: "error", listener: () => void): void;
}

// The page server read by a worker: the replies and the event stream arrive there, a megabyte
// of conversation or terminal at a time, so taking them in never holds up a frame or a
// keystroke of the page. Their bytes are moved over, not copied; the envelope, the frames and
// the payloads are read here as over the page's own thread. A worker that
// fails to start leaves the page on its own thread (`fallback`), its open calls sent again.
export function workerTransport(token: string, worker: WorkerPort, fallback: Transport): Transport {
  const authorization = `Bearer ${token}`;
  const replies = new ReplyReader(4, false);
  interface Call {
    cmd: string;
    args: Args;
    resolve: (value: unknown) => void;
    reject: (error: unknown) => void;
  }
  const waiting = new Map<number, Call>();
  let nextId = 1;
  // `held`: the page holds the value of this command's last large reply, so the worker may
  // answer "same" for an equal body instead of handing the bytes over.
  const send = (call: Call, held: boolean) => {
    const id = nextId++;
    waiting.set(id, call);
    worker.postMessage({
      kind: "invoke",
      id,
      authorization,
      cmd: call.cmd,
      body: JSON.stringify(call.args),
      held,
    });
  };
  let failed = false;
  let deliverEvent: ((name: string, payload: unknown) => void) | null = null;
  let frames: EventFrames | null = null;
  worker.addEventListener("message", (event) => {
    const message = event.data;
    if (message.kind === "opened") {
      frames = deliverEvent ? new EventFrames(deliverEvent) : null;
      return;
    }
    if (message.kind === "chunk") {
      frames?.push(message.bytes);
      return;
    }
    const call = waiting.get(message.id);
    waiting.delete(message.id);
    if (!call) {
      return;
    }
    if (message.kind === "reply") {
      try {
        call.resolve(replies.open(call.cmd, call.args, message.bytes));
      } catch (error) {
        call.reject(error);
      }
    } else if (message.kind === "same") {
      const held = replies.again(call.cmd, call.args);
      if (held) {
        call.resolve(held.value);
      } else {
        send(call, false);
      }
    } else {
      call.reject(message.error);
    }
  });
  worker.addEventListener("error", () => {
    if (failed) {
      return;
    }
    failed = true;
    const open = [...waiting.values()];
    waiting.clear();
    for (const call of open) {
      fallback.invoke(call.cmd, call.args).then(call.resolve, call.reject);
    }
    if (deliverEvent) {
      fallback.connect(deliverEvent);
    }
  });
  return {
    invoke(cmd, args) {
      if (failed) {
        return fallback.invoke(cmd, args);
      }
      return new Promise((resolve, reject) =>
        send({ cmd, args, resolve, reject }, replies.holds(cmd, args)),
      );
    },
    connect(deliver) {
      deliverEvent = deliver;
      if (failed) {
        fallback.connect(deliver);
      } else {
        worker.postMessage({ kind: "connect", authorization });
      }
    },
  };
}

// The page server's transport: through a worker where the engine has workers, else from the
// page's own thread.
function pageServerTransport(token: string): Transport {
  const direct = httpTransport(token);
  if (typeof Worker === "undefined") {
    return direct;
  }
  try {
    const worker = new Worker(new URL("./bridge-worker-main.ts", import.meta.url), {
      type: "module",
      name: "page-server",
    });
    return workerTransport(token, worker, direct);
  } catch {
    return direct;
  }
}

interface ScriptMessageHandler {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

type ShellWindow = Window & {
  webkit?: { messageHandlers?: { invoke?: ScriptMessageHandler } };
  __qtEmit?: (name: unknown, payload: unknown) => void;
};

// Payloads come as JSON text; a value that is not text (or not JSON) is taken as it is.
function decodePayload(payload: unknown): unknown {
  if (typeof payload !== "string") {
    return payload;
  }
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

export function windowTransport(handler: ScriptMessageHandler, target: ShellWindow): Transport {
  const replies = new ReplyReader();
  return {
    async invoke(cmd, args) {
      const reply = await handler.postMessage({ cmd, args });
      return replies.open(cmd, args, typeof reply === "string" ? reply : JSON.stringify(reply));
    },
    connect(deliver) {
      target.__qtEmit = (name, payload) => {
        const value =
          typeof payload === "string" && payload.length >= DEFERRED_FROM
            ? new JsonText(payload, (text) => text)
            : decodePayload(payload);
        deliver(String(decodePayload(name)), value);
      };
    },
  };
}

function missingTransport(): Transport {
  return {
    invoke: () => Promise.reject("no shell bridge"),
    connect: () => undefined,
  };
}

function pickBridge(): Bridge {
  const fragment = takeFragment();
  if (fragment) {
    return new Bridge(pageServerTransport(fragment.token), fragment.hasWindow);
  }
  const shellWindow = typeof window === "undefined" ? undefined : (window as ShellWindow);
  const handler = shellWindow?.webkit?.messageHandlers?.invoke;
  if (shellWindow && handler) {
    return new Bridge(windowTransport(handler, shellWindow));
  }
  return new Bridge(missingTransport());
}

interface Subscription {
  id: number;
  name: string;
  handler: (event: DeliveredEvent<unknown>) => void;
}

// Commands and event subscriptions over one transport. `hasWindow` is false for a page open in
// the browser: there is no window for the window commands, so none is sent.
export class Bridge {
  private readonly transport: Transport;
  private readonly subscriptions = new Map<number, Subscription>();
  private nextId = 1;
  private connected = false;

  constructor(
    transport: Transport,
    readonly hasWindow = true,
  ) {
    this.transport = transport;
  }

  invoke<C extends CommandName>(cmd: C, args: Commands[C][0]): Promise<Commands[C][1]> {
    return this.transport.invoke(cmd, args) as Promise<Commands[C][1]>;
  }

  // Resolves with the unsubscribe operation once the subscription is in place.
  async listen<E extends EventName>(
    name: E,
    handler: (event: DeliveredEvent<Events[E]>) => void,
  ): Promise<Unlisten> {
    if (!this.connected) {
      this.connected = true;
      this.transport.connect((event, payload) => this.deliver(event, payload));
    }
    const id = this.nextId++;
    this.subscriptions.set(id, {
      id,
      name,
      handler: handler as (event: DeliveredEvent<unknown>) => void,
    });
    this.tellShell("plugin:event|listen", { event: name, handler: id });
    return () => {
      if (this.subscriptions.delete(id)) {
        this.tellShell("plugin:event|unlisten", { event: name, eventId: id });
      }
    };
  }

  // The shell's own window and link commands: started without waiting; a failure goes to the
  // console with the window-control tag only.
  windowCommand(cmd: string): void {
    if (!this.hasWindow) {
      return;
    }
    this.transport.invoke(cmd, { label: "main" }).catch((error: unknown) => {
      console.error("[window-control]", String(error));
    });
  }

  openLink(url: string): void {
    this.transport.invoke("plugin:shell|open", { path: url }).catch(() => undefined);
  }

  private deliver(name: string, payload: unknown): void {
    // A deferred payload is read once, for every subscriber, by the first that asks.
    let read = payload instanceof JsonText ? null : { value: payload };
    const value = () => {
      read ??= { value: (payload as JsonText).read() };
      return read.value;
    };
    for (const sub of [...this.subscriptions.values()]) {
      if (sub.name === name) {
        sub.handler({
          event: name,
          id: sub.id,
          get payload() {
            return value();
          },
        });
      }
    }
  }

  private tellShell(cmd: string, args: Args): void {
    // Delivery does not depend on it (every event reaches the page); the shell may keep its
    // own books.
    this.transport.invoke(cmd, args).catch(() => undefined);
  }
}

let current: Bridge | null = null;

function bridge(): Bridge {
  current ??= pickBridge();
  return current;
}

// Picks the transport now: the page's entry calls it first, so a bridge token leaves the address
// bar before anything renders.
export function startBridge(): void {
  bridge();
}

// For tests: every wrapper then goes through the given transport.
export function setTransportForTest(transport: Transport, hasWindow = true): Bridge {
  current = new Bridge(transport, hasWindow);
  return current;
}

// Whether the page has a window of its own to minimise, maximise, drag and close.
export function pageHasWindow(): boolean {
  return bridge().hasWindow;
}

function call<C extends CommandName>(cmd: C, args: Commands[C][0]): Promise<Commands[C][1]> {
  return bridge().invoke(cmd, args);
}

const none = {} as Record<string, never>;
const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

export function listen<E extends EventName>(
  name: E,
  handler: (event: DeliveredEvent<Events[E]>) => void,
): Promise<Unlisten> {
  return bridge().listen(name, handler);
}

export const currentWindow = {
  minimize: () => bridge().windowCommand("plugin:window|minimize"),
  toggleMaximize: () => bridge().windowCommand("plugin:window|toggle_maximize"),
  close: () => bridge().windowCommand("plugin:window|close"),
};

// The title strip's drag region: a press on the element itself (never on a child such as its
// buttons) moves the window; a double press toggles maximised and restored.
export const DRAG_REGION_ATTRIBUTE = "data-qt-drag-region";

export function installWindowHandlers(doc: Document = document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    const target = event.target as Element | null;
    if (event.button !== 0 || target?.getAttribute?.(DRAG_REGION_ATTRIBUTE) !== "true") {
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    bridge().windowCommand(
      event.detail === 2
        ? "plugin:window|internal_toggle_maximize"
        : "plugin:window|start_dragging",
    );
  };
  const onClick = (event: MouseEvent) => {
    const anchor = (event.target as Element | null)?.closest?.("a");
    const href = anchor?.getAttribute("href") ?? "";
    if (anchor?.target === "_blank" && /^(https?:\/\/|mailto:|tel:)/.test(href)) {
      event.preventDefault();
      bridge().openLink(href);
    }
  };
  doc.addEventListener("mousedown", onMouseDown, true);
  doc.addEventListener("click", onClick, true);
  return () => {
    doc.removeEventListener("mousedown", onMouseDown, true);
    doc.removeEventListener("click", onClick, true);
  };
}

// One wrapper per desktop command; every key always present, absent values as null.
export const commands = {
  getStatus: () => call("get_status", none),
  getAgents: () => call("get_agents", none),
  getPairingInfo: () => call("get_pairing_info", none),
  revealPairingCode: () => call("reveal_pairing_code", none),
  regeneratePairingCode: () => call("regenerate_pairing_code", none),
  getApprovalMode: () => call("get_approval_mode", none),
  getTerminalState: () => call("get_terminal_state", none),
  switchActiveAgent: (agentId: string) => call("switch_active_agent", { agentId }),
  sendCommand: (
    text: string,
    conversationId: string | null,
    workdir?: string | null,
    approvalMode?: string | null,
  ) =>
    call("send_command", {
      text,
      conversationId,
      workdir: orNull(workdir),
      approvalMode: orNull(approvalMode),
    }),
  clearTerminal: (agentId: string) => call("clear_terminal", { agentId }),
  getAgentModels: (agentId: string) => call("get_agent_models", { agentId }),
  setDefaultModel: (agentId: string, modelId: string | null, providerId?: string | null) =>
    call("set_default_model", { agentId, modelId, providerId: orNull(providerId) }),
  getAgentWorkdir: (agentId: string) => call("get_agent_workdir", { agentId }),
  browseRoots: () => call("browse_roots", none),
  browseFolder: (path: string | null) => call("browse_folder", { path }),
  listConversations: (includeArchived: boolean) => call("list_conversations", { includeArchived }),
  getConversation: (conversationId: string) => call("get_conversation", { conversationId }),
  activateConversation: (conversationId: string) =>
    call("activate_conversation", { conversationId }),
  setConversationArchived: (conversationId: string, archived: boolean) =>
    call("set_conversation_archived", { conversationId, archived }),
  deleteConversation: (conversationId: string) => call("delete_conversation", { conversationId }),
  togglePinConversation: (conversationId: string, pinned: boolean) =>
    call("toggle_pin_conversation", { conversationId, pinned }),
  setConversationWorkdir: (conversationId: string, workdir?: string | null) =>
    call("set_conversation_workdir", { conversationId, workdir: workdir ?? "" }),
  setConversationApprovalMode: (conversationId: string, mode?: string | null) =>
    call("set_conversation_approval_mode", { conversationId, mode: orNull(mode) }),
  setConversationModel: (
    conversationId: string,
    modelId?: string | null,
    providerId?: string | null,
  ) =>
    call("set_conversation_model", {
      conversationId,
      modelId: orNull(modelId),
      providerId: orNull(providerId),
    }),
  checkEnvironment: () => call("check_environment", none),
  getNodeVersions: () => call("get_node_versions", none),
  installNvm: () => call("install_nvm", none),
  installNode: (version: string) => call("install_node", { version }),
  installedNodeVersions: (activeNodePath?: string | null) =>
    call("installed_node_versions", { activeNodePath: orNull(activeNodePath) }),
  switchNodeDefault: (version: string) => call("switch_node_default", { version }),
  installAgentCli: (agentId: string, methodId: string) =>
    call("install_agent_cli", { agentId, methodId }),
  updateAgentCli: (agentId: string) => call("update_agent_cli", { agentId }),
  getModelProviders: () => call("get_model_providers", none),
  saveModelProvider: (provider: R.ModelProviderInput) => call("save_model_provider", { provider }),
  deleteModelProvider: (id: string) => call("delete_model_provider", { id }),
  setModelProxy: (enabled: boolean, port: number) => call("set_model_proxy", { enabled, port }),
  setModelFailover: (enabled: boolean) => call("set_model_failover", { enabled }),
  getCliTakeover: () => call("get_cli_takeover", none),
  getProviderCatalog: () => call("get_provider_catalog", none),
  fetchProviderModels: (providerId: string, apiKey?: string | null) =>
    call("fetch_provider_models", { providerId, apiKey: apiKey ? apiKey : null }),
  getOpencodeProviders: () => call("get_opencode_providers", none),
  saveOpencodeProvider: (entry: R.OpenCodeProviderEntry) =>
    call("save_opencode_provider", { entry }),
  deleteOpencodeProvider: (id: string) => call("delete_opencode_provider", { id }),
  getClaudeProvider: () => call("get_claude_provider", none),
  saveClaudeProvider: (entry: R.ClaudeProviderEntry) => call("save_claude_provider", { entry }),
  deleteClaudeProvider: () => call("delete_claude_provider", none),
  getCodexProviders: () => call("get_codex_providers", none),
  saveCodexProvider: (entry: R.CodexProviderEntry) => call("save_codex_provider", { entry }),
  deleteCodexProvider: (id: string) => call("delete_codex_provider", { id }),
  activateCodexProvider: (id: string) => call("activate_codex_provider", { id }),
  getPiProviders: () => call("get_pi_providers", none),
  savePiProvider: (entry: R.PiProviderEntry) => call("save_pi_provider", { entry }),
  deletePiProvider: (id: string) => call("delete_pi_provider", { id }),
  activatePiProvider: (id: string) => call("activate_pi_provider", { id, model: null }),
};
