// The setup wizard's pure rules: readiness, the rows of the environment check, the install
// command of an agent, the operating-system label and the outside pages.
import type { AgentInstallInfo, EnvironmentStatus } from "@/lib/records";
import type { TextKey, TextVars } from "@/strings";

export type WizardStep = "welcome" | "check" | "node" | "agents" | "models" | "done";
export type RowStatus = "success" | "warning" | "optional" | "unavailable";
export type ServiceState = "pending" | "ok" | "failed";
export type Readiness = "needNode" | "ready" | "needAgents";

// The Node.js major version the agents need; only the number shown in the texts.
export const NODE_MAJOR = 22;

export const ROW_BADGE: Record<RowStatus, { variant: string; text: TextKey }> = {
  success: { variant: "success", text: "swStatusReady" },
  warning: { variant: "warning", text: "swStatusNeedsSetup" },
  optional: { variant: "secondary", text: "swStatusOptional" },
  unavailable: { variant: "outline", text: "swStatusUnavailable" },
};

export const nodeUsable = (status: EnvironmentStatus | null) =>
  status !== null && status.node.installed && status.node.compatible;

export const installedAgents = (status: EnvironmentStatus | null) =>
  status?.agents.filter((a) => a.installed) ?? [];

export function setupReadiness(status: EnvironmentStatus | null): Readiness | null {
  if (status === null) {
    return null;
  }
  if (!nodeUsable(status)) {
    return "needNode";
  }
  return installedAgents(status).length > 0 ? "ready" : "needAgents";
}

// The own-service row: ready only once the LAN API is online; a service still starting stays
// pending until a later check reads it online.
export function serviceStateOf(runtimeState: string | null): ServiceState {
  if (runtimeState === null || runtimeState === "offline") {
    return "failed";
  }
  return runtimeState === "online" ? "ok" : "pending";
}

export interface CheckRow {
  label: TextKey;
  status: RowStatus;
  value: string | null;
  hint: { key: TextKey; vars?: TextVars } | null;
}

const v = (version: string | null | undefined) => (version ? `v${version}` : null);

export function nodeOldHint(status: EnvironmentStatus) {
  return {
    key: "swWhyNodeOld" as const,
    vars: { version: status.node.version ? `v${status.node.version}` : "v?", n: NODE_MAJOR },
  };
}

export function checkRows(
  status: EnvironmentStatus | null,
  service: ServiceState,
  osLabelText: string,
  serviceDetail: string,
  agentsSummary: (n: number, total: number) => string,
): CheckRow[] {
  const usable = nodeUsable(status);
  const agentsIn = installedAgents(status).length;
  let nodeHint: CheckRow["hint"] = null;
  if (status && !status.node.installed) {
    nodeHint = { key: "swWhyNodeMissing" };
  } else if (status && !status.node.compatible) {
    nodeHint = nodeOldHint(status);
  }
  const npmIn = status?.npm.installed ?? false;
  const nvmIn = status?.nvm.installed ?? false;
  return [
    { label: "swRowOS", status: "success", value: osLabelText, hint: null },
    {
      label: "swRowNode",
      status: status === null ? "unavailable" : usable ? "success" : "warning",
      value: v(status?.node.version),
      hint: nodeHint,
    },
    {
      label: "swRowNpm",
      status: npmIn ? "success" : usable ? "warning" : "unavailable",
      value: status?.npm.version ?? null,
      hint: npmIn ? null : { key: "swWhyNpmMissing" },
    },
    {
      label: "swRowNvm",
      status: nvmIn ? "success" : usable ? "optional" : "warning",
      value: status?.nvm.version ?? null,
      hint: nvmIn ? null : { key: usable ? "swNvmOptionalHint" : "swWhyNvmMissing" },
    },
    {
      label: "swRowQuilltap",
      status: service === "ok" ? "success" : service === "failed" ? "warning" : "unavailable",
      value: service === "ok" ? serviceDetail : null,
      hint: null,
    },
    {
      label: "swRowAgents",
      status: agentsIn > 0 ? "success" : "warning",
      value: status ? agentsSummary(agentsIn, status.agents.length) : null,
      hint: null,
    },
  ];
}

// The recommended method's command, else the first method's; none without a method.
export function installCommand(agent: AgentInstallInfo): string | null {
  const method = agent.methods.find((m) => m.recommended) ?? agent.methods[0];
  return method ? method.display : null;
}

// The label of a core on Windows; elsewhere the row names the core's own system.
export { windowsLabel as osLabel } from "@/lib/core-platform";

// The welcome step's decorative mark.
export const WELCOME_MARK = "🪶";

export const NVM_GUIDE_URL = "https://github.com/coreybutler/nvm-windows";
export const NODE_DOWNLOAD_URL = "https://nodejs.org/en/download";

export const AGENT_DOCS: Record<string, string> = {
  opencode: "https://opencode.ai/docs",
  "claude-code": "https://docs.anthropic.com/en/docs/claude-code/overview",
  codex: "https://github.com/openai/codex",
  pi: "https://www.npmjs.com/package/@earendil-works/pi-coding-agent",
};
