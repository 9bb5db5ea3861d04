// The OpenCode section: the provider object of its opencode.json.
import { Check, Pencil, Plus, X } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import type {
  ChoiceOption,
  OpenCodeProviderEntry,
  OpenCodeProviderView,
  ProviderCatalogEntry,
} from "@/lib/records";
import { useI18n } from "@/strings";
import {
  AdvancedToggle,
  ApiKeyField,
  CenteredSpinner,
  ConfigFileLine,
  DeleteButton,
  EmptyState,
  ErrorText,
  FetchButton,
  FetchErrorText,
  FormFrame,
  Hint,
  IconButton,
  KeyBadge,
  ListUrl,
  ModelsHeading,
  SelectField,
  TextField,
} from "./parts";
import { ProviderPresetPicker } from "@/components/provider-preset-picker";
import { hasModelId, keyMessage, npmBadge, openCodePresetPick, withName } from "./rules";
import type { FetchError, FormState, OpenCodeEditor } from "./use-editor-state";

export interface OpenCodeProviderFormProps {
  value: OpenCodeProviderEntry;
  npmPackages: readonly ChoiceOption[];
  catalog: readonly ProviderCatalogEntry[];
  existingIds: readonly string[];
  busy: boolean;
  isEdit: boolean;
  form: FormState;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: OpenCodeProviderEntry) => void;
  onCancel: () => void;
  onSave: () => void;
  onFetchModels: () => void;
  fetchingModels: boolean;
  fetchErr: FetchError | null;
}

export function OpenCodeProviderForm({
  value,
  npmPackages,
  catalog,
  existingIds,
  busy,
  isEdit,
  form,
  onForm,
  onChange,
  onCancel,
  onSave,
  onFetchModels,
  fetchingModels,
  fetchErr,
}: OpenCodeProviderFormProps) {
  const { t } = useI18n();
  const keyMsg = keyMessage({ key: value.id, isEdit, existingIds });
  const modelsOk = hasModelId(value.models);
  const canSave =
    !busy && keyMsg === null && value.name.trim() !== "" && value.baseURL.trim() !== "" && modelsOk;
  const setModel = (index: number, change: Partial<{ id: string; name: string }>) =>
    onChange({
      ...value,
      models: value.models.map((m, i) => (i === index ? { ...m, ...change } : m)),
    });
  return (
    <FormFrame
      title={t(isEdit ? "oc.editTitle" : "oc.addTitle")}
      hint={t("oc.formHint")}
      busy={busy}
      canSave={canSave}
      onCancel={onCancel}
      onSave={onSave}
    >
      <ProviderPresetPicker
        catalog={catalog}
        agentId="opencode"
        value={form.preset}
        disabled={busy}
        onPick={(entry, endpoint) => {
          onForm({ preset: entry.id });
          onChange(openCodePresetPick(value, entry, endpoint, form.keyTouched, isEdit));
        }}
      />
      <TextField
        label={t("mp.name")}
        placeholder={t("oc.namePlaceholder")}
        value={value.name}
        onValue={(name) => onChange(withName(value, name, form.keyTouched, isEdit))}
      />
      <TextField
        label={t("oc.key")}
        mono
        placeholder={t("oc.keyPlaceholder")}
        value={value.id}
        disabled={isEdit}
        invalid={keyMsg !== null}
        onValue={(id) => {
          onForm({ keyTouched: true });
          onChange({ ...value, id });
        }}
        below={keyMsg !== null ? <Hint error>{t(keyMsg)}</Hint> : <Hint>{t("oc.keyHint")}</Hint>}
      />
      <SelectField
        label={t("oc.npm")}
        value={value.npm}
        choices={npmPackages}
        onValue={(npm) => onChange({ ...value, npm })}
      />
      <TextField
        label={t("mp.baseUrl")}
        mono
        placeholder={t("mp.baseUrlPlaceholder")}
        value={value.baseURL}
        onValue={(baseURL) => onChange({ ...value, baseURL })}
      />
      <ApiKeyField value={value.apiKey} onValue={(apiKey) => onChange({ ...value, apiKey })} />
      <div className="flex flex-col gap-1.5">
        <ModelsHeading label={t("oc.models")}>
          <FetchButton
            fetching={fetchingModels}
            disabled={value.baseURL.trim() === ""}
            onClick={onFetchModels}
          />
          <Button
            variant="ghost"
            size="sm"
            className="h-6 px-2 text-[11px]"
            onClick={() => onChange({ ...value, models: [...value.models, { id: "", name: "" }] })}
          >
            <Plus className="size-3.5" />
            {t("oc.addModel")}
          </Button>
        </ModelsHeading>
        <FetchErrorText error={fetchErr} />
        {value.models.map((m, index) => (
          <div key={index} className="flex items-center gap-2">
            <TextField
              aria-label={`${t("oc.models")} ${index + 1} id`}
              mono
              placeholder={t("oc.modelIdPlaceholder")}
              value={m.id}
              onValue={(id) => setModel(index, { id })}
            />
            <TextField
              aria-label={`${t("oc.models")} ${index + 1} name`}
              placeholder={t("oc.modelNamePlaceholder")}
              value={m.name}
              onValue={(name) => setModel(index, { name })}
            />
            <IconButton
              title={t("mp.delete")}
              disabled={value.models.length <= 1}
              onClick={() =>
                onChange({ ...value, models: value.models.filter((_, i) => i !== index) })
              }
            >
              <X className="size-3.5" />
            </IconButton>
          </div>
        ))}
        {!modelsOk && <Hint error>{t("oc.errModelsRequired")}</Hint>}
      </div>
      <AdvancedToggle
        open={form.advancedOpen}
        onToggle={() => onForm({ advancedOpen: !form.advancedOpen })}
      >
        <Hint>{t("oc.headersHint")}</Hint>
      </AdvancedToggle>
    </FormFrame>
  );
}

export interface OpenCodeProviderListProps {
  info: OpenCodeProviderView | null;
  loading: boolean;
  confirmId: string | null;
  onAdd: () => void;
  onEdit: (entry: OpenCodeProviderEntry) => void;
  onDelete: (id: string) => void;
}

export function OpenCodeProviderList({
  info,
  loading,
  confirmId,
  onAdd,
  onEdit,
  onDelete,
}: OpenCodeProviderListProps) {
  const { t } = useI18n();
  const providers = info?.providers ?? [];
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-[11px] text-muted-foreground">
          {t("oc.subtitle")}
        </span>
        <Button variant="outline" size="sm" className="shrink-0" onClick={onAdd}>
          <Plus />
          {t("oc.add")}
        </Button>
      </div>
      {info && <ConfigFileLine path={info.configFile} exists={info.exists} />}
      {loading ? (
        <CenteredSpinner />
      ) : providers.length === 0 ? (
        <EmptyState title={t("oc.empty")} hint={t("oc.emptyHint")} />
      ) : (
        providers.map((p) => (
          <div
            key={p.id}
            className="flex flex-col gap-1 rounded-md border border-border px-3 py-2 hover:bg-accent/50"
          >
            <div className="flex items-center gap-2">
              <Check className="size-3.5 shrink-0 text-primary" aria-hidden />
              <span className="min-w-0 truncate text-xs font-medium">{p.name}</span>
              <Badge variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
                {p.id}
              </Badge>
              <div className="ml-auto flex shrink-0 items-center gap-0.5">
                <IconButton title={t("mp.edit")} onClick={() => onEdit(p)}>
                  <Pencil className="size-3.5" />
                </IconButton>
                <DeleteButton armed={confirmId === p.id} onClick={() => onDelete(p.id)} />
              </div>
            </div>
            <div className="flex min-w-0 items-center gap-1.5 pl-5.5">
              <ListUrl url={p.baseURL} />
              <Badge variant="secondary" className="shrink-0 px-1.5 py-0 text-[10px]">
                {npmBadge(p.npm)}
              </Badge>
              <KeyBadge apiKey={p.apiKey} />
              <span className="shrink-0 text-[10px] text-muted-foreground">
                {t("oc.modelCount", { n: p.models.length })}
              </span>
            </div>
          </div>
        ))
      )}
    </div>
  );
}

export function OpenCodeSection({
  editor,
  catalog,
}: {
  editor: OpenCodeEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const { state } = editor;
  const { view, draft } = state;
  return (
    <div className="flex flex-col gap-2">
      {draft ? (
        <OpenCodeProviderForm
          value={draft}
          npmPackages={view?.npmPackages ?? []}
          catalog={catalog}
          existingIds={(view?.providers ?? []).map((p) => p.id)}
          busy={state.busy}
          isEdit={state.editing}
          form={state.form}
          onForm={editor.setForm}
          onChange={editor.change}
          onCancel={editor.cancel}
          onSave={() => void editor.save(draft)}
          onFetchModels={() => void editor.fetchModels(catalog)}
          fetchingModels={state.fetching}
          fetchErr={state.fetchError}
        />
      ) : (
        <OpenCodeProviderList
          info={view}
          loading={state.loading}
          confirmId={state.confirm}
          onAdd={editor.add}
          onEdit={editor.edit}
          onDelete={(id) => void editor.remove(id, state.confirm === id)}
        />
      )}
      <ErrorText text={state.error} />
    </div>
  );
}
