// The four agent editors as the model providers panel mounts them: each stays mounted while the
// panel lives (so its state survives tab switches), reads its view when it mounts and again each
// time its tab becomes the active one, and draws nothing while its tab is not active. The panel
// draws the section's frame, title and file badge; an editor draws everything below them.
import { useEffect, useRef, type ComponentType } from "react";
import type { AgentEditorProps } from "../agent-editors";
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

// The panel's contract with each editor.
export type { AgentEditorProps };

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

// Tells the panel each time the editor holds a newer view of its file than the first one (after
// a save, a delete, an activation or a read when shown), so what the panel derives from the same
// file (the agent's models) is read again.
function useTellChanges(view: unknown, onChanged: (() => void) | undefined) {
  const tell = useRef(onChanged);
  useEffect(() => {
    tell.current = onChanged;
  });
  const first = useRef<unknown>(null);
  useEffect(() => {
    if (view === null) {
      return;
    }
    if (first.current === null) {
      first.current = view;
    } else if (view !== first.current) {
      tell.current?.();
    }
  }, [view]);
}

export function ClaudeCodeEditor({ catalog, active, onChanged }: AgentEditorProps) {
  const editor = useClaudeEditor();
  useReadWhenShown(active, editor.read);
  useTellChanges(editor.state.view, onChanged);
  return active ? <ClaudeCodeSection editor={editor} catalog={catalog} /> : null;
}

export function CodexEditor({ catalog, active, onChanged }: AgentEditorProps) {
  const editor = useCodexEditor();
  useReadWhenShown(active, editor.read);
  useTellChanges(editor.state.view, onChanged);
  return active ? <CodexSection editor={editor} catalog={catalog} /> : null;
}

export function OpenCodeEditor({ catalog, active, onChanged }: AgentEditorProps) {
  const editor = useOpenCodeEditor();
  useReadWhenShown(active, editor.read);
  useTellChanges(editor.state.view, onChanged);
  return active ? <OpenCodeSection editor={editor} catalog={catalog} /> : null;
}

export function PiEditor({ catalog, active, onChanged }: AgentEditorProps) {
  const editor = usePiEditor();
  useReadWhenShown(active, editor.read);
  useTellChanges(editor.state.view, onChanged);
  return active ? <PiSection editor={editor} catalog={catalog} /> : null;
}

// The editors by agent id, as the panel's `editors` input takes them.
export const AGENT_EDITORS: Record<string, ComponentType<AgentEditorProps>> = {
  opencode: OpenCodeEditor,
  "claude-code": ClaudeCodeEditor,
  codex: CodexEditor,
  pi: PiEditor,
};
