// The four agent editors' state and actions. Claude Code's file holds one provider; the other
// three hold a list, edited through `useListEditor` with the commands of their file. Each editor
// stays mounted while the model providers panel lives, so an open form and its draft survive
// switching tabs.
import { useMemo } from "react";
import { commands } from "@/lib/bridge";
import type {
  ClaudeProviderView,
  CodexProviderEntry,
  CodexProviderView,
  OpenCodeProviderEntry,
  OpenCodeProviderView,
  PiProviderEntry,
  PiProviderView,
} from "@/lib/records";
import {
  changeInto,
  type EditorState,
  type FormState,
  freshForm,
  initialEditorState,
  readInto,
  useTracked,
} from "./editor-steps";
import {
  claudeDraft,
  claudeSaveEntry,
  codexBlank,
  codexDraft,
  codexFetched,
  codexSaveEntry,
  openCodeBlank,
  openCodeDraft,
  openCodeFetched,
  openCodeSaveEntry,
  piBlank,
  piDraft,
  piSaveEntry,
  type ClaudeDraft,
} from "./rules";
import { type ListEditorConfig, type ListEditorState, useListEditor } from "./use-list-editor";

export type { EditorState, FetchError, FormState } from "./editor-steps";

export type ClaudeState = EditorState<ClaudeProviderView, ClaudeDraft, boolean>;
export type CodexState = ListEditorState<CodexProviderView, CodexProviderEntry>;
export type OpenCodeState = ListEditorState<OpenCodeProviderView, OpenCodeProviderEntry>;
export type PiState = ListEditorState<PiProviderView, PiProviderEntry>;

export function useClaudeEditor() {
  const [claude, setClaude] = useTracked<ClaudeState>(initialEditorState(false));
  const claudeActions = useMemo(
    () => ({
      read: () => readInto(setClaude, commands.getClaudeProvider),
      open: () =>
        setClaude((s) => ({
          ...s,
          confirm: false,
          error: null,
          draft: claudeDraft(s.view?.provider),
          form: freshForm(false),
        })),
      change: (draft: ClaudeDraft) => setClaude((s) => ({ ...s, draft })),
      setForm: (form: Partial<FormState>) =>
        setClaude((s) => ({ ...s, form: { ...s.form, ...form } })),
      cancel: () => setClaude((s) => ({ ...s, draft: null, error: null })),
      save: (draft: ClaudeDraft) => {
        setClaude((s) => ({ ...s, busy: true, error: null }));
        return changeInto(
          setClaude,
          () => commands.saveClaudeProvider(claudeSaveEntry(draft)),
          (s, ok) => ({ ...s, busy: false, draft: ok ? null : s.draft }),
        );
      },
      // First click arms; the click on the armed button deletes. A failed delete stays armed.
      remove: (armed: boolean) => {
        if (!armed) {
          setClaude((s) => ({ ...s, confirm: true }));
          return Promise.resolve();
        }
        setClaude((s) => ({ ...s, busy: true, error: null }));
        return changeInto(setClaude, commands.deleteClaudeProvider, (s, ok) =>
          ok ? { ...s, busy: false, draft: null, confirm: false } : { ...s, busy: false },
        );
      },
    }),
    [setClaude],
  );

  return useMemo(() => ({ state: claude, ...claudeActions }), [claude, claudeActions]);
}

// Codex and OpenCode show a command's error under the whole section, where it outlives the form;
// opening a form or Cancel clears only the model-list fetch's error.
const CODEX: ListEditorConfig<CodexProviderView, CodexProviderEntry> = {
  read: () => commands.getCodexProviders(),
  blank: (view) => codexBlank(view?.wireApis),
  draftOf: (entry) => codexDraft(entry),
  save: (draft) => commands.saveCodexProvider(codexSaveEntry(draft)),
  remove: (id) => commands.deleteCodexProvider(id),
  activate: (id) => commands.activateCodexProvider(id),
  fetched: codexFetched,
  clears: "fetchError",
};

const OPENCODE: ListEditorConfig<OpenCodeProviderView, OpenCodeProviderEntry> = {
  read: () => commands.getOpencodeProviders(),
  blank: (view) => openCodeBlank(view?.npmPackages),
  draftOf: (entry, view) => openCodeDraft(entry, view?.npmPackages),
  save: (draft) => commands.saveOpencodeProvider(openCodeSaveEntry(draft)),
  remove: (id) => commands.deleteOpencodeProvider(id),
  fetched: openCodeFetched,
  clears: "fetchError",
};

// pi's form shows the command's error in its own frame, so opening a form or Cancel clears it.
const PI: ListEditorConfig<PiProviderView, PiProviderEntry> = {
  read: () => commands.getPiProviders(),
  blank: (view) => piBlank(view?.apis),
  draftOf: (entry) => piDraft(entry),
  save: (draft) => commands.savePiProvider(piSaveEntry(draft)),
  remove: (id) => commands.deletePiProvider(id),
  activate: (id) => commands.activatePiProvider(id),
  clears: "error",
};

export const useCodexEditor = () => useListEditor(CODEX);
export const useOpenCodeEditor = () => useListEditor(OPENCODE);
export const usePiEditor = () => useListEditor(PI);

export type ClaudeEditor = ReturnType<typeof useClaudeEditor>;
export type CodexEditor = ReturnType<typeof useCodexEditor>;
export type OpenCodeEditor = ReturnType<typeof useOpenCodeEditor>;
export type PiEditor = ReturnType<typeof usePiEditor>;
