// The Codex section: the [model_providers] tables of its config.toml, one of them active.
import { Check, Pencil, Plus, Zap } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
import type {
  ChoiceOption,
  CodexProviderEntry,
  CodexProviderView,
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
  Spinner,
  TextField,
} from "./parts";
import { ProviderPresetPicker } from "@/components/provider-preset-picker";
import {
  baseUrlMessage,
  CODEX_RESERVED_KEYS,
  codexPresetPick,
  keyMessage,
  withName,
} from "./rules";
import type { CodexEditor, FetchError, FormState } from "./use-editor-state";

export interface CodexProviderFormProps {
  value: CodexProviderEntry;
  wireApis: readonly ChoiceOption[];
  catalog: readonly ProviderCatalogEntry[];
  existingIds: readonly string[];
  busy: boolean;
  isEdit: boolean;
  form: FormState;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: CodexProviderEntry) => void;
  onCancel: () => void;
  onSave: () => void;
  onFetchModels: () => void;
  fetchingModels: boolean;
  fetchErr: FetchError | null;
}

export function CodexProviderForm({
  value,
  wireApis,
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
}: CodexProviderFormProps) {
  const { t } = useI18n();
  const keyMsg = keyMessage({ key: value.id, isEdit, existingIds, reserved: CODEX_RESERVED_KEYS });
  const baseMsg = baseUrlMessage(value.baseURL);
  const canSave = !busy && keyMsg === null && baseMsg === null && value.name.trim() !== "";
  return (
    <FormFrame
      title={t(isEdit ? "cx.editTitle" : "cx.addTitle")}
      hint={t("cx.formHint")}
      busy={busy}
      canSave={canSave}
      onCancel={onCancel}
      onSave={onSave}
    >
      <ProviderPresetPicker
        catalog={catalog}
        agentId="codex"
        value={form.preset}
        disabled={busy}
        onPick={(entry, endpoint) => {
          onForm({ preset: entry.id });
          onChange(codexPresetPick(value, entry, endpoint, form.keyTouched, isEdit));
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
        placeholder={t("cx.keyPlaceholder")}
        value={value.id}
        disabled={isEdit}
        invalid={keyMsg !== null}
        onValue={(id) => {
          onForm({ keyTouched: true });
          onChange({ ...value, id });
        }}
        below={keyMsg !== null ? <Hint error>{t(keyMsg)}</Hint> : <Hint>{t("oc.keyHint")}</Hint>}
      />
      <TextField
        label={t("mp.baseUrl")}
        mono
        placeholder={t("cx.baseUrlPlaceholder")}
        value={value.baseURL}
        invalid={baseMsg !== null}
        onValue={(baseURL) => onChange({ ...value, baseURL })}
        below={baseMsg !== null && <Hint error>{t(baseMsg)}</Hint>}
      />
      <SelectField
        label={t("cx.wireApi")}
        value={value.wireApi}
        choices={wireApis}
        onValue={(wireApi) => onChange({ ...value, wireApi })}
        hint={t("cx.wireApiHint")}
      />
      <ApiKeyField
        value={value.apiKey}
        onValue={(apiKey) => onChange({ ...value, apiKey })}
        hint={t("cx.apiKeyHint")}
      />
      <div className="flex flex-col gap-1">
        <ModelsHeading label={t("cx.model")}>
          <FetchButton
            fetching={fetchingModels}
            disabled={value.baseURL.trim() === ""}
            onClick={onFetchModels}
          />
        </ModelsHeading>
        <FetchErrorText error={fetchErr} />
        <TextField
          aria-label={t("cx.model")}
          mono
          placeholder={t("cx.modelPlaceholder")}
          value={value.model}
          onValue={(model) => onChange({ ...value, model })}
        />
        <Hint>{t("cx.modelHint")}</Hint>
      </div>
      <AdvancedToggle
        open={form.advancedOpen}
        onToggle={() => onForm({ advancedOpen: !form.advancedOpen })}
      >
        <Hint>{t("cx.advancedHint")}</Hint>
      </AdvancedToggle>
    </FormFrame>
  );
}

export interface CodexProviderListProps {
  info: CodexProviderView | null;
  loading: boolean;
  confirmId: string | null;
  busyId: string | null;
  onAdd: () => void;
  onEdit: (entry: CodexProviderEntry) => void;
  onDelete: (id: string) => void;
  onActivate: (id: string) => void;
}

export function CodexProviderList({
  info,
  loading,
  confirmId,
  busyId,
  onAdd,
  onEdit,
  onDelete,
  onActivate,
}: CodexProviderListProps) {
  const { t } = useI18n();
  const providers = info?.providers ?? [];
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-[11px] text-muted-foreground">
          {t("cx.subtitle")}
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
        <EmptyState title={t("oc.empty")} hint={t("cx.emptyHint")} />
      ) : (
        providers.map((p) => (
          <div
            key={p.id}
            className={joinClasses(
              "flex flex-col gap-1 rounded-md border px-3 py-2",
              p.active ? "border-primary/40 bg-primary/5" : "border-border hover:bg-accent/50",
            )}
          >
            <div className="flex items-center gap-2">
              {p.active ? (
                <Check className="size-3.5 shrink-0 text-primary" aria-hidden />
              ) : (
                <span className="size-3.5 shrink-0" />
              )}
              <span className="min-w-0 truncate text-xs font-medium">{p.name}</span>
              {p.active && (
                <Badge variant="success" className="px-1.5 py-0 text-[10px]">
                  {t("cx.active")}
                </Badge>
              )}
              <Badge variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
                {p.id}
              </Badge>
              <div className="ml-auto flex shrink-0 items-center gap-0.5">
                {!p.active && (
                  <IconButton
                    title={t("cx.activate")}
                    disabled={busyId === p.id}
                    onClick={() => onActivate(p.id)}
                  >
                    {busyId === p.id ? <Spinner /> : <Zap className="size-3.5" />}
                  </IconButton>
                )}
                <IconButton title={t("mp.edit")} onClick={() => onEdit(p)}>
                  <Pencil className="size-3.5" />
                </IconButton>
                <DeleteButton armed={confirmId === p.id} onClick={() => onDelete(p.id)} />
              </div>
            </div>
            <div className="flex min-w-0 items-center gap-1.5 pl-5.5">
              <ListUrl url={p.baseURL} />
              <Badge variant="secondary" className="shrink-0 px-1.5 py-0 text-[10px]">
                {p.wireApi}
              </Badge>
              <KeyBadge apiKey={p.apiKey} />
              {p.model !== "" && (
                <span
                  className="max-w-[110px] truncate font-mono text-[10px] text-muted-foreground"
                  title={p.model}
                >
                  {p.model}
                </span>
              )}
            </div>
          </div>
        ))
      )}
    </div>
  );
}

export function CodexSection({
  editor,
  catalog,
}: {
  editor: CodexEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const { state } = editor;
  const { view, draft } = state;
  return (
    <div className="flex flex-col gap-2">
      {draft ? (
        <CodexProviderForm
          value={draft}
          wireApis={view?.wireApis ?? []}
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
        <CodexProviderList
          info={view}
          loading={state.loading}
          confirmId={state.confirm}
          busyId={state.activating}
          onAdd={editor.add}
          onEdit={editor.edit}
          onDelete={(id) => void editor.remove(id, state.confirm === id)}
          onActivate={(id) => void editor.activate(id)}
        />
      )}
      <ErrorText text={state.error} />
    </div>
  );
}
