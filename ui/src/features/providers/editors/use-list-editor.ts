// The state and actions of an editor over a list of providers in one agent file (Codex, OpenCode,
// pi). Each editor passes a `ListEditorConfig`: the commands that read and change its file, how a
// blank or an edited entry becomes a draft, and which error opening a form and Cancel clear. The
// actions keep one identity for the life of the hook as long as the config does (a module-level
// constant); none throws: a failed command becomes `state.error`, a failed fetch `state.fetchError`.
import { useMemo } from "react";
import type { ProviderCatalogEntry } from "@/lib/records";
import {
  changeInto,
  type EditorState,
  fetchInto,
  type FormState,
  freshForm,
  initialEditorState,
  readInto,
  useTracked,
} from "./editor-steps";

export interface ListEditorConfig<V, D extends { baseURL: string; apiKey: string }> {
  read: () => Promise<V>;
  // The draft of Add, from the view's choices.
  blank: (view: V | null) => D;
  // The draft of Edit, from the listed entry.
  draftOf: (entry: D, view: V | null) => D;
  save: (draft: D) => Promise<V>;
  remove: (id: string) => Promise<V>;
  // Makes an entry the file's active or default one, where the agent has one.
  activate?: (id: string) => Promise<V>;
  // A form's model list after a fetch, where the form can fetch one.
  fetched?: (draft: D, ids: string[]) => D;
  // The error that Add, Edit and Cancel clear: the fetch's, where the command's error stands
  // under the whole section and outlives the form, or the command's, where the form shows it.
  clears: "fetchError" | "error";
}

export type ListEditorState<V, D> = EditorState<V, D, string | null>;

export function useListEditor<V, D extends { baseURL: string; apiKey: string }>(
  config: ListEditorConfig<V, D>,
) {
  const [state, set, now] = useTracked<ListEditorState<V, D>>(initialEditorState(null));
  const actions = useMemo(() => {
    const { activate, fetched } = config;
    const cleared = config.clears === "error" ? { error: null } : { fetchError: null };
    const open = (draft: (view: V | null) => D, editing: boolean) =>
      set((s) => ({
        ...s,
        confirm: null,
        editing,
        ...cleared,
        draft: draft(s.view),
        form: freshForm(editing),
      }));
    return {
      read: () => readInto(set, config.read),
      add: () => open(config.blank, false),
      edit: (entry: D) => open((view) => config.draftOf(entry, view), true),
      change: (draft: D) => set((s) => ({ ...s, draft })),
      setForm: (form: Partial<FormState>) => set((s) => ({ ...s, form: { ...s.form, ...form } })),
      cancel: () => set((s) => ({ ...s, draft: null, ...cleared })),
      save: (draft: D) => {
        set((s) => ({ ...s, busy: true, error: null }));
        return changeInto(
          set,
          () => config.save(draft),
          (s, ok) => ({ ...s, busy: false, draft: ok ? null : s.draft }),
        );
      },
      // First click arms; the click on the armed button deletes.
      remove: (id: string, armed: boolean) => {
        if (!armed) {
          set((s) => ({ ...s, confirm: id }));
          return Promise.resolve();
        }
        set((s) => ({ ...s, confirm: null, busy: true, error: null }));
        return changeInto(
          set,
          () => config.remove(id),
          (s) => ({ ...s, busy: false }),
        );
      },
      activate:
        activate &&
        ((id: string) => {
          set((s) => ({ ...s, activating: id, error: null }));
          return changeInto(
            set,
            () => activate(id),
            (s) => ({ ...s, activating: null }),
          );
        }),
      fetchModels:
        fetched &&
        ((catalog: readonly ProviderCatalogEntry[]) => fetchInto(set, now(), catalog, fetched)),
    };
  }, [config, set, now]);

  return useMemo(() => ({ state, ...actions }), [state, actions]);
}

export type ListEditor<V, D extends { baseURL: string; apiKey: string }> = ReturnType<
  typeof useListEditor<V, D>
>;
