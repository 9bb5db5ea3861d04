import type { ComponentType } from "react";
import type { ProviderCatalogEntry } from "@/lib/records";

// What the models panel hands each agent's provider-file editor. The panel mounts all four
// editors for as long as it lives (so each keeps its own state across tab switches) and tells
// each whether its tab is the active one: an editor reads its view when it mounts and again each
// time `active` turns true, and draws nothing while it is false.
export interface AgentEditorProps {
  catalog: readonly ProviderCatalogEntry[];
  active: boolean;
  // Called when the editor holds a new view of its file after its first read.
  onChanged?: () => void;
}

// The agent tabs that have an editor section, in the panel's order, with the file it edits.
export const AGENT_EDITOR_SECTIONS = [
  { agentId: "opencode", title: "oc.title", file: "opencode.json" },
  { agentId: "claude-code", title: "cl.title", file: "settings.json" },
  { agentId: "codex", title: "cx.title", file: "config.toml" },
  { agentId: "pi", title: "pi.title", file: "models.json" },
] as const;

export type AgentEditorId = (typeof AGENT_EDITOR_SECTIONS)[number]["agentId"];

// The editors the panel hosts, by agent id; a missing one leaves its section with the title and
// file badge only.
export type AgentEditors = Partial<Record<AgentEditorId, ComponentType<AgentEditorProps>>>;
