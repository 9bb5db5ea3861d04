// The state of each agent editor and its actions. Each editor stays mounted while the model
// providers panel lives, so an open form and its draft survive switching tabs.
import { useCallback, useMemo, useRef, useState } from "react";
import { commands } from "@/lib/bridge";
import type {
  ClaudeProviderView,
  CodexProviderEntry,
  CodexProviderView,
  OpenCodeProviderEntry,
  OpenCodeProviderView,
  PiProviderEntry,
  PiProviderView,
  ProviderCatalogEntry,
} from "@/lib/records";
import type { TextKey } from "@/strings";
import {
  claudeDraft,
  claudeSaveEntry,
  codexBlank,
  codexDraft,
  codexFetched,
  codexSaveEntry,
  fetchableEntry,
  fetchFailure,
  fetchKey,
  openCodeBlank,
  openCodeDraft,
  openCodeFetched,
  openCodeSaveEntry,
  piBlank,
  piDraft,
  piSaveEntry,
  type ClaudeDraft,
} from "./rules";

// Form state, started afresh at every opening of a form.
export interface FormState {
  advancedOpen: boolean;
  preset: string;
  keyTouched: boolean;
}

export interface FetchError {
  key: TextKey;
  detail?: string;
}

export interface EditorState<V, D, C> {
  view: V | null;
  loading: boolean;
  error: string | null;
  busy: boolean;
  draft: D | null;
  editing: boolean;
  confirm: C;
  form: FormState;
  activating: string | null;
  fetching: boolean;
  fetchError: FetchError | null;
}

function initial<V, D, C>(confirm: C): EditorState<V, D, C> {
  return {
    view: null,
    loading: false,
    error: null,
    busy: false,
    draft: null,
    editing: false,
    confirm,
    form: { advancedOpen: false, preset: "", keyTouched: false },
    activating: null,
    fetching: false,
    fetchError: null,
  };
}

const freshForm = (keyTouched: boolean): FormState => ({
  advancedOpen: false,
  preset: "",
  keyTouched,
});

const failureText = (error: unknown) => String(error);

type Setter<S> = (change: (state: S) => S) => void;

// The read shared by the four editors: the reply replaces the view and clears the error; a
// failure keeps the old view and shows the command's text.
async function readInto<V, D, C>(set: Setter<EditorState<V, D, C>>, get: () => Promise<V>) {
  set((s) => ({ ...s, loading: true }));
  try {
    const view = await get();
    set((s) => ({ ...s, view, error: null, loading: false }));
  } catch (error) {
    set((s) => ({ ...s, error: failureText(error), loading: false }));
  }
}

// A save, delete or activation: the reply becomes the view; `done` adjusts the rest.
async function changeInto<V, D, C>(
  set: Setter<EditorState<V, D, C>>,
  run: () => Promise<V>,
  done: (state: EditorState<V, D, C>, ok: boolean) => EditorState<V, D, C>,
) {
  try {
    const view = await run();
    set((s) => done({ ...s, view }, true));
  } catch (error) {
    set((s) => done({ ...s, error: failureText(error) }, false));
  }
}

// The model-list fetch of the Codex and OpenCode forms.
async function fetchInto<V, D extends { baseURL: string; apiKey: string }, C>(
  set: Setter<EditorState<V, D, C>>,
  state: EditorState<V, D, C>,
  catalog: readonly ProviderCatalogEntry[],
  apply: (draft: D, ids: string[]) => D,
) {
  const draft = state.draft;
  if (!draft) {
    return;
  }
  const entry = fetchableEntry(catalog, draft.baseURL, state.form.preset);
  if (!entry) {
    set((s) => ({ ...s, fetchError: { key: "oc.fetchUnsupported" } }));
    return;
  }
  set((s) => ({ ...s, fetching: true, fetchError: null }));
  try {
    const ids = await commands.fetchProviderModels(entry.id, fetchKey(draft.apiKey));
    set((s) => ({ ...s, fetching: false, draft: s.draft ? apply(s.draft, ids) : s.draft }));
  } catch (error) {
    set((s) => ({ ...s, fetching: false, fetchError: fetchFailure(failureText(error)) }));
  }
}

export type ClaudeState = EditorState<ClaudeProviderView, ClaudeDraft, boolean>;
export type CodexState = EditorState<CodexProviderView, CodexProviderEntry, string | null>;
export type OpenCodeState = EditorState<OpenCodeProviderView, OpenCodeProviderEntry, string | null>;
export type PiState = EditorState<PiProviderView, PiProviderEntry, string | null>;

// The latest state, for actions that read it outside a render (the fetch needs the draft).
function useTracked<S>(start: S): [S, Setter<S>, () => S] {
  const [state, setState] = useState(start);
  const latest = useRef(state);
  const set = useCallback<Setter<S>>((change) => {
    setState((s) => {
      const next = change(s);
      latest.current = next;
      return next;
    });
  }, []);
  return [state, set, useCallback(() => latest.current, [])];
}

export function useClaudeEditor() {
  const [claude, setClaude] = useTracked<ClaudeState>(initial(false));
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

export function useCodexEditor() {
  const [codex, setCodex, codexNow] = useTracked<CodexState>(initial(null));
  const codexActions = useMemo(
    () => ({
      read: () => readInto(setCodex, commands.getCodexProviders),
      add: () =>
        setCodex((s) => ({
          ...s,
          confirm: null,
          editing: false,
          fetchError: null,
          draft: codexBlank(s.view?.wireApis),
          form: freshForm(false),
        })),
      edit: (entry: CodexProviderEntry) =>
        setCodex((s) => ({
          ...s,
          confirm: null,
          editing: true,
          fetchError: null,
          draft: codexDraft(entry),
          form: freshForm(true),
        })),
      change: (draft: CodexProviderEntry) => setCodex((s) => ({ ...s, draft })),
      setForm: (form: Partial<FormState>) =>
        setCodex((s) => ({ ...s, form: { ...s.form, ...form } })),
      cancel: () => setCodex((s) => ({ ...s, draft: null, fetchError: null })),
      save: (draft: CodexProviderEntry) => {
        setCodex((s) => ({ ...s, busy: true, error: null }));
        return changeInto(
          setCodex,
          () => commands.saveCodexProvider(codexSaveEntry(draft)),
          (s, ok) => ({ ...s, busy: false, draft: ok ? null : s.draft }),
        );
      },
      remove: (id: string, armed: boolean) => {
        if (!armed) {
          setCodex((s) => ({ ...s, confirm: id }));
          return Promise.resolve();
        }
        setCodex((s) => ({ ...s, confirm: null, busy: true, error: null }));
        return changeInto(
          setCodex,
          () => commands.deleteCodexProvider(id),
          (s) => ({ ...s, busy: false }),
        );
      },
      activate: (id: string) => {
        setCodex((s) => ({ ...s, activating: id, error: null }));
        return changeInto(
          setCodex,
          () => commands.activateCodexProvider(id),
          (s) => ({ ...s, activating: null }),
        );
      },
      fetchModels: (catalog: readonly ProviderCatalogEntry[]) =>
        fetchInto(setCodex, codexNow(), catalog, codexFetched),
    }),
    [setCodex, codexNow],
  );

  return useMemo(() => ({ state: codex, ...codexActions }), [codex, codexActions]);
}

export function useOpenCodeEditor() {
  const [opencode, setOpenCode, openCodeNow] = useTracked<OpenCodeState>(initial(null));
  const openCodeActions = useMemo(
    () => ({
      read: () => readInto(setOpenCode, commands.getOpencodeProviders),
      add: () =>
        setOpenCode((s) => ({
          ...s,
          confirm: null,
          editing: false,
          fetchError: null,
          draft: openCodeBlank(s.view?.npmPackages),
          form: freshForm(false),
        })),
      edit: (entry: OpenCodeProviderEntry) =>
        setOpenCode((s) => ({
          ...s,
          confirm: null,
          editing: true,
          fetchError: null,
          draft: openCodeDraft(entry, s.view?.npmPackages),
          form: freshForm(true),
        })),
      change: (draft: OpenCodeProviderEntry) => setOpenCode((s) => ({ ...s, draft })),
      setForm: (form: Partial<FormState>) =>
        setOpenCode((s) => ({ ...s, form: { ...s.form, ...form } })),
      cancel: () => setOpenCode((s) => ({ ...s, draft: null, fetchError: null })),
      save: (draft: OpenCodeProviderEntry) => {
        setOpenCode((s) => ({ ...s, busy: true, error: null }));
        return changeInto(
          setOpenCode,
          () => commands.saveOpencodeProvider(openCodeSaveEntry(draft)),
          (s, ok) => ({ ...s, busy: false, draft: ok ? null : s.draft }),
        );
      },
      remove: (id: string, armed: boolean) => {
        if (!armed) {
          setOpenCode((s) => ({ ...s, confirm: id }));
          return Promise.resolve();
        }
        setOpenCode((s) => ({ ...s, confirm: null, busy: true, error: null }));
        return changeInto(
          setOpenCode,
          () => commands.deleteOpencodeProvider(id),
          (s) => ({ ...s, busy: false }),
        );
      },
      fetchModels: (catalog: readonly ProviderCatalogEntry[]) =>
        fetchInto(setOpenCode, openCodeNow(), catalog, openCodeFetched),
    }),
    [setOpenCode, openCodeNow],
  );

  return useMemo(() => ({ state: opencode, ...openCodeActions }), [opencode, openCodeActions]);
}

export function usePiEditor() {
  const [pi, setPi] = useTracked<PiState>(initial(null));
  const piActions = useMemo(
    () => ({
      read: () => readInto(setPi, commands.getPiProviders),
      add: () =>
        setPi((s) => ({
          ...s,
          confirm: null,
          editing: false,
          error: null,
          draft: piBlank(s.view?.apis),
          form: freshForm(false),
        })),
      edit: (entry: PiProviderEntry) =>
        setPi((s) => ({
          ...s,
          confirm: null,
          editing: true,
          error: null,
          draft: piDraft(entry),
          form: freshForm(true),
        })),
      change: (draft: PiProviderEntry) => setPi((s) => ({ ...s, draft })),
      setForm: (form: Partial<FormState>) => setPi((s) => ({ ...s, form: { ...s.form, ...form } })),
      cancel: () => setPi((s) => ({ ...s, draft: null, error: null })),
      save: (draft: PiProviderEntry) => {
        setPi((s) => ({ ...s, busy: true, error: null }));
        return changeInto(
          setPi,
          () => commands.savePiProvider(piSaveEntry(draft)),
          (s, ok) => ({ ...s, busy: false, draft: ok ? null : s.draft }),
        );
      },
      remove: (id: string, armed: boolean) => {
        if (!armed) {
          setPi((s) => ({ ...s, confirm: id }));
          return Promise.resolve();
        }
        setPi((s) => ({ ...s, confirm: null, busy: true, error: null }));
        return changeInto(
          setPi,
          () => commands.deletePiProvider(id),
          (s) => ({ ...s, busy: false }),
        );
      },
      activate: (id: string) => {
        setPi((s) => ({ ...s, activating: id, error: null }));
        return changeInto(
          setPi,
          () => commands.activatePiProvider(id),
          (s) => ({ ...s, activating: null }),
        );
      },
    }),
    [setPi],
  );

  return useMemo(() => ({ state: pi, ...piActions }), [pi, piActions]);
}

export type ClaudeEditor = ReturnType<typeof useClaudeEditor>;
export type CodexEditor = ReturnType<typeof useCodexEditor>;
export type OpenCodeEditor = ReturnType<typeof useOpenCodeEditor>;
export type PiEditor = ReturnType<typeof usePiEditor>;
