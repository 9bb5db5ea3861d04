// The records that the core's desktop commands answer, as far as the page reads them. Key
// spellings are the core's own (note `baseURL` in the agent provider views, `baseUrl` elsewhere).

export type AgentId = "claude-code" | "codex" | "opencode" | "pi";
export type ApprovalMode = "safe" | "askAll" | "auto";
export type RuntimeState = "idle" | "starting" | "online" | "offline";

export interface AgentEntryApi {
  id: string;
  name: string;
  installed: boolean;
  active: boolean;
  executable: boolean;
  version: string | null;
  workdir?: string;
}

export interface StatusSession {
  id: string;
  agent: string;
  agentName: string;
  status: string;
}

export interface StatusRecord {
  host: string;
  defaultAgent: string;
  session: StatusSession | null;
  activeConversationId: string | null;
  agents: AgentEntryApi[];
  port: number;
  lanIp: string;
  mdnsRunning: boolean;
  platform: string;
  version: string;
  deviceId: string;
  activeAgentId: string;
  runtimeState: RuntimeState | string;
  // Only while the data folder has a problem: a file that cannot be read (LAN paused) or a
  // start-up write that failed.
  dataFolderProblem?: DataFolderProblem;
}

export interface DataFolderProblem {
  folder: string;
  reason: string;
  unreadable: boolean;
}

export interface OutputLine {
  id: number;
  text: string;
  type: "normal" | "system" | "error" | string;
}

export interface AgentTerminal {
  agentId: string;
  agentName: string;
  outputLines: OutputLine[];
  status: "idle" | "running" | "error" | "stopped" | string;
}

export interface PairingInfo {
  code: string | null;
  expiresAt: string | null;
  url: string | null;
  deviceId: string;
  deviceName: string;
  host: string;
  port: number;
}

export interface ConversationSummary {
  id: string;
  agentId: string;
  title: string | null;
  titleSource: string | null;
  createdAtMs: number;
  updatedAtMs: number;
  archived: boolean;
  isPinned: boolean;
  modelOverride: string | null;
  modelProviderOverride: string | null;
  workdirOverride: string | null;
  approvalMode: string | null;
  latestCommandId: string | null;
  messageCount: number;
}

export interface TranscriptEntry {
  id: string;
  role: "user" | "assistant" | "system" | "error" | string;
  text: string;
  source: string | null;
  commandId: string | null;
  createdAtMs: number;
}

export interface Conversation extends Omit<ConversationSummary, "messageCount"> {
  messages: TranscriptEntry[];
}

export interface AgentModel {
  id: string;
  name: string;
  available: boolean;
  isActive: boolean;
  isDefault: boolean;
}

export interface AgentModelProvider {
  id: string;
  name: string;
  models: AgentModel[];
  baseURL?: string;
}

export interface AgentModels {
  agentId: string;
  providers: AgentModelProvider[];
  activeModelId: string | null;
  preferredModelId: string | null;
  preferredProviderId: string | null;
  preferredStillValid: boolean;
  configVersion: string;
}

export interface PlatformInfo {
  platform: string;
  pathSeparator: string;
  homeDir: string;
  drives: string[];
}

export interface FolderEntry {
  name: string;
  absolutePath: string;
  isSymlink: boolean;
  hidden: boolean;
  hints: { git: boolean };
  error: string | null;
}

export interface FolderListing {
  path: string;
  parentPath: string | null;
  entries: FolderEntry[];
  truncated: boolean;
  nextCursor?: string | null;
}

export interface InstallMethodStatus {
  id: string;
  needsNode: boolean;
  minNodeMajor: number | null;
  needsPython: boolean;
  blocked: "node" | "node-version" | "python" | null;
  display: string;
  recommended: boolean;
}

export interface AgentInstallInfo {
  id: string;
  name: string;
  installed: boolean;
  version: string | null;
  path: string | null;
  methods: InstallMethodStatus[];
}

export interface ToolStatus {
  installed: boolean;
  version: string | null;
  path: string | null;
}

export interface EnvironmentStatus {
  node: ToolStatus & { major: number | null; compatible: boolean; source: "nvm" | "system" };
  npm: ToolStatus;
  nvm: ToolStatus & { root: string | null };
  python: ToolStatus;
  agents: AgentInstallInfo[];
}

export interface NodeVersion {
  version: string;
  major: number | null;
  lts: boolean;
  ltsName: string | null;
  recommended: boolean;
}

export interface InstalledNode {
  version: string;
  major: number | null;
  path: string;
  source: "nvm" | "system";
  isDefault: boolean;
  isActive: boolean;
  compatible: boolean;
}

export interface NvmInstallResult {
  alreadyInstalled?: boolean;
  installed?: boolean;
  root: string | null;
}

export interface ModelProviderSummary {
  id: string;
  agentId: string;
  name: string;
  baseUrl: string;
  apiKeyMasked: string;
  hasKey: boolean;
  apiFormat: string;
  authStyle: string;
  isFullUrl: boolean;
  model: string | null;
  notes: string | null;
  createdAtMs: number;
  sortIndex: number;
}

export interface ModelProviderInput {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  hasKey: boolean;
  apiFormat: string;
  authStyle: string;
  isFullUrl: boolean;
  model: string | null;
  notes: string | null;
  createdAtMs: number;
  sortIndex: number;
  agentId: string;
}

export interface ProviderStateResponse {
  providers: ModelProviderSummary[];
  currentId: string | null;
  currentByAgent: Record<string, string>;
  proxyEnabled: boolean;
  proxyPort: number;
  proxyRunning: boolean;
  failoverEnabled: boolean;
  proxyError: string | null;
}

export interface TakeoverStatusItem {
  id: string;
  name: string;
  installed: boolean;
  supported: boolean;
  active: boolean;
  configFile: string;
  exists: boolean;
  /** Why a taken-over CLI is not served as it should be; absent when all is well. */
  problem?: string;
}

export interface TakeoverStatus {
  items: TakeoverStatusItem[];
  proxyPort: number;
}

export interface ProviderEndpoint {
  agent: string;
  baseUrl: string;
  wireApi: string;
  npm: string;
  piApi: string;
}

export type ProviderCategory = "official" | "cn_official" | "aggregator" | "third_party" | "custom";

export interface ProviderCatalogEntry {
  id: string;
  name: string;
  displayName: string;
  baseUrl: string;
  apiFormat: string;
  authStyle: string;
  endpoints: ProviderEndpoint[];
  models: string[];
  modelsUrl: string;
  consoleUrl: string;
  websiteUrl: string;
  category: ProviderCategory;
}

export interface ChoiceOption {
  value: string;
  label: string;
}

export interface ClaudeTierEntry {
  tier: string;
  model: string;
  name: string;
}

export interface ClaudeProviderEntry {
  name?: string;
  baseURL?: string;
  apiKey?: string;
  tiers?: ClaudeTierEntry[];
  otherKeys?: string[];
}

export interface ClaudeProviderView {
  configFile: string;
  exists: boolean;
  configured: boolean;
  provider: Required<ClaudeProviderEntry>;
}

export interface CodexProviderEntry {
  id: string;
  name: string;
  baseURL: string;
  wireApi: string;
  apiKey: string;
  model: string;
  active: boolean;
}

export interface CodexProviderView {
  configFile: string;
  exists: boolean;
  activeId: string;
  providers: CodexProviderEntry[];
  wireApis: ChoiceOption[];
}

export interface NamedModel {
  id: string;
  name: string;
}

export interface OpenCodeProviderEntry {
  id: string;
  name: string;
  npm: string;
  baseURL: string;
  apiKey: string;
  headers?: Record<string, string>;
  models: NamedModel[];
}

export interface OpenCodeProviderView {
  configFile: string;
  exists: boolean;
  providers: OpenCodeProviderEntry[];
  npmPackages: ChoiceOption[];
}

export interface PiProviderEntry {
  id: string;
  name: string;
  baseURL: string;
  apiKey: string;
  api: string;
  models: NamedModel[];
  isDefault: boolean;
}

export interface PiProviderView {
  configFile: string;
  exists: boolean;
  settingsFile: string;
  defaultProvider: string;
  defaultModel: string;
  providers: PiProviderEntry[];
  apis: ChoiceOption[];
}

// Payloads of the UI events the page hears.
export interface ConversationDelta {
  conversationId?: string | null;
  commandId: string;
  text: string;
  done?: boolean;
}

export interface EnvSetupLog {
  task: string;
  line: string;
}

export interface EnvSetupDone {
  task: string;
  ok: boolean;
  error: string | null;
}
