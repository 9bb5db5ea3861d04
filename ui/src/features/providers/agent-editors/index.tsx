// What the model providers panel mounts: `useAgentEditors` (one instance for the panel's life)
// and, under an agent's tab, `AgentEditorSection` for everything below the section's first row
// (the panel draws the section's frame, title and file badge). Any other tab id shows nothing.
import type { ProviderCatalogEntry } from "@/lib/records";
import { ClaudeCodeSection } from "./claude-editor";
import { CodexSection } from "./codex-editor";
import { OpenCodeSection } from "./opencode-editor";
import { PiSection } from "./pi-editor";
import type { AgentEditors } from "./use-agent-editors";

export { useAgentEditors, type AgentEditors } from "./use-agent-editors";
export { ClaudeCodeSection, ClaudeProviderEmpty, ClaudeProviderForm } from "./claude-editor";
export { CodexProviderForm, CodexProviderList, CodexSection } from "./codex-editor";
export { OpenCodeProviderForm, OpenCodeProviderList, OpenCodeSection } from "./opencode-editor";
export { PiProviderForm, PiProviderList, PiSection } from "./pi-editor";
export { isProviderKey, providerKeyFromName, urlWithoutScheme } from "./rules";

export const AGENT_EDITOR_IDS = ["opencode", "claude-code", "codex", "pi"] as const;

export function AgentEditorSection({
  agentId,
  editors,
  catalog,
}: {
  agentId: string;
  editors: AgentEditors;
  catalog: readonly ProviderCatalogEntry[];
}) {
  switch (agentId) {
    case "opencode":
      return <OpenCodeSection editor={editors.opencode} catalog={catalog} />;
    case "claude-code":
      return <ClaudeCodeSection editor={editors.claude} catalog={catalog} />;
    case "codex":
      return <CodexSection editor={editors.codex} catalog={catalog} />;
    case "pi":
      return <PiSection editor={editors.pi} catalog={catalog} />;
    default:
      return null;
  }
}
