// What every agent editor's state is made of and the steps its actions share: a read of the
// view, a change whose reply becomes the view, the model-list fetch of a form. Each step only
// sets state through the setter it is given; none throws (a failed command becomes the state's
// error text, or the fetch's error).
import { useCallback, useRef, useState } from "react";
import { commands } from "@/lib/bridge";
import type { ProviderCatalogEntry } from "@/lib/records";
import type { TextKey } from "@/strings";
import { fetchableEntry, fetchFailure, fetchKey } from "./rules";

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

export function initialEditorState<V, D, C>(confirm: C): EditorState<V, D, C> {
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

export const freshForm = (keyTouched: boolean): FormState => ({
  advancedOpen: false,
  preset: "",
  keyTouched,
});

const failureText = (error: unknown) => String(error);

export type Setter<S> = (change: (state: S) => S) => void;

// The read shared by the four editors: the reply replaces the view and clears the error; a
// failure keeps the old view and shows the command's text.
export async function readInto<V, D, C>(set: Setter<EditorState<V, D, C>>, get: () => Promise<V>) {
  set((s) => ({ ...s, loading: true }));
  try {
    const view = await get();
    set((s) => ({ ...s, view, error: null, loading: false }));
  } catch (error) {
    set((s) => ({ ...s, error: failureText(error), loading: false }));
  }
}

// A save, delete or activation: the reply becomes the view; `done` adjusts the rest.
export async function changeInto<V, D, C>(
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
export async function fetchInto<V, D extends { baseURL: string; apiKey: string }, C>(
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

// The latest state, for actions that read it outside a render (the fetch needs the draft).
export function useTracked<S>(start: S): [S, Setter<S>, () => S] {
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
