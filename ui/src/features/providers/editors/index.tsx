// The four agent editors as the model providers panel mounts them: each stays mounted while the
// panel lives (so its state survives tab switches), reads its view when it mounts and again each
// time its tab becomes the active one, and draws nothing while its tab is not active. The panel
// draws the section's frame, title and file badge; an editor draws everything below them.
import { useEffect, useRef, type ComponentType } from "react";
import type { ProviderCatalogEntry } from "@/lib/records";
import { ClaudeCodeSection } from "./claude-editor";
import { CodexSection } from "./codex-editor";
import { OpenCodeSection } from "./opencode-editor";
import { PiSection } from "./pi-editor";
import {
  useClaudeEditor,
  useCodexEditor,
  useOpenCodeEditor,
  usePiEditor,
} from "./use-editor-state";

export interface AgentEditorProps {
  catalog: readonly ProviderCatalogEntry[];
  active: boolean;
}

export { isProviderKey, providerKeyFromName, urlWithoutScheme } from "./rules";

// Reads on mount and whenever `active` turns true.
function useReadWhenShown(active: boolean, read: () => Promise<void>) {
  const wasActive = useRef<boolean | null>(null);
  useEffect(() => {
    const first = wasActive.current === null;
    const turnedOn = active && wasActive.current === false;
    wasActive.current = active;
    if (first || turnedOn) {
      void read();
    }
  }, [active, read]);
}

export function ClaudeCodeEditor({ catalog, active }: AgentEditorProps) {
  const editor = useClaudeEditor();
  useReadWhenShown(active, editor.read);
  return active ? <ClaudeCodeSection editor={editor} catalog={catalog} /> : null;
}

export function CodexEditor({ catalog, active }: AgentEditorProps) {
  const editor = useCodexEditor();
  useReadWhenShown(active, editor.read);
  return active ? <CodexSection editor={editor} catalog={catalog} /> : null;
}

export function OpenCodeEditor({ catalog, active }: AgentEditorProps) {
  const editor = useOpenCodeEditor();
  useReadWhenShown(active, editor.read);
  return active ? <OpenCodeSection editor={editor} catalog={catalog} /> : null;
}

export function PiEditor({ catalog, active }: AgentEditorProps) {
  const editor = usePiEditor();
  useReadWhenShown(active, editor.read);
  return active ? <PiSection editor={editor} catalog={catalog} /> : null;
}

// The editors by agent id, as the panel's `editors` input takes them.
export const AGENT_EDITORS: Record<string, ComponentType<AgentEditorProps>> = {
  opencode: OpenCodeEditor,
  "claude-code": ClaudeCodeEditor,
  codex: CodexEditor,
  pi: PiEditor,
};
