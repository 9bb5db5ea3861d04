// Everything under the first row of a list editor's section (Codex, OpenCode, pi): the open form
// while there is a draft, else the list, and the last command's error where the editor shows it.
// The section hands form and list the props every list editor shares; each editor's renderers add
// what only its file has (choices from the view, a mark on the active entry, a model-list fetch).
import type { ReactNode } from "react";
import type { ProviderCatalogEntry } from "@/lib/records";
import type { FetchError, FormState } from "./editor-steps";
import { ErrorText } from "./parts";
import type { ListEditor } from "./use-list-editor";

export interface ListFormProps<D> {
  value: D;
  catalog: readonly ProviderCatalogEntry[];
  existingIds: readonly string[];
  busy: boolean;
  isEdit: boolean;
  // The error the form shows in its frame: null where the section shows it below.
  error: string | null;
  form: FormState;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: D) => void;
  onCancel: () => void;
  onSave: () => void;
  // The model-list fetch, for the forms that offer one.
  onFetchModels: () => void;
  fetchingModels: boolean;
  fetchErr: FetchError | null;
}

export interface ListProps<V, D> {
  info: V | null;
  loading: boolean;
  confirmId: string | null;
  // The entry being made the active or default one, for the lists that mark one.
  busyId: string | null;
  onAdd: () => void;
  onEdit: (entry: D) => void;
  onDelete: (id: string) => void;
  onActivate: (id: string) => void;
}

export function ListEditorSection<
  V extends { providers: readonly { id: string }[] },
  D extends { baseURL: string; apiKey: string },
>({
  editor,
  catalog,
  errorIn,
  form,
  list,
}: {
  editor: ListEditor<V, D>;
  catalog: readonly ProviderCatalogEntry[];
  // Where a command's error shows: under the section whatever it holds ("section"), or in the
  // open form's frame and else under the list ("form").
  errorIn: "section" | "form";
  form: (props: ListFormProps<D>) => ReactNode;
  list: (props: ListProps<V, D>) => ReactNode;
}) {
  const { state } = editor;
  const { view, draft } = state;
  return (
    <div className="flex flex-col gap-2">
      {draft ? (
        form({
          value: draft,
          catalog,
          existingIds: (view?.providers ?? []).map((p) => p.id),
          busy: state.busy,
          isEdit: state.editing,
          error: errorIn === "form" ? state.error : null,
          form: state.form,
          onForm: editor.setForm,
          onChange: editor.change,
          onCancel: editor.cancel,
          onSave: () => void editor.save(draft),
          onFetchModels: () => void editor.fetchModels?.(catalog),
          fetchingModels: state.fetching,
          fetchErr: state.fetchError,
        })
      ) : (
        <>
          {list({
            info: view,
            loading: state.loading,
            confirmId: state.confirm,
            busyId: state.activating,
            onAdd: editor.add,
            onEdit: editor.edit,
            onDelete: (id) => void editor.remove(id, state.confirm === id),
            onActivate: (id) => void editor.activate?.(id),
          })}
          {errorIn === "form" && <ErrorText text={state.error} />}
        </>
      )}
      {errorIn === "section" && <ErrorText text={state.error} />}
    </div>
  );
}
