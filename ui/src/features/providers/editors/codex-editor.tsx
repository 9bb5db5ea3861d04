// The Codex section: the [model_providers] tables of its config.toml, one of them active.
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
  ConfigFileLine,
  ErrorText,
  FetchButton,
  FetchErrorText,
  FormFrame,
  Hint,
  ModelsHeading,
  SelectField,
  TextField,
} from "./parts";
import { ProviderIdentityFields, ProviderListFrame, ProviderRow } from "./provider-frame";
import { baseUrlMessage, CODEX_RESERVED_KEYS, codexPresetPick, keyMessage } from "./rules";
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
      <ProviderIdentityFields
        agentId="codex"
        catalog={catalog}
        value={value}
        busy={busy}
        isEdit={isEdit}
        form={form}
        keyMsg={keyMsg}
        keyPlaceholder={t("cx.keyPlaceholder")}
        presetPick={codexPresetPick}
        onForm={onForm}
        onChange={onChange}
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
    <ProviderListFrame
      subtitle={t("cx.subtitle")}
      emptyHint={t("cx.emptyHint")}
      files={info && <ConfigFileLine path={info.configFile} exists={info.exists} />}
      loading={loading}
      empty={providers.length === 0}
      onAdd={onAdd}
    >
      {providers.map((p) => (
        <ProviderRow
          key={p.id}
          name={p.name}
          id={p.id}
          mark={{
            marked: p.active,
            label: t("cx.active"),
            makeTitle: t("cx.activate"),
            making: busyId === p.id,
            onMake: () => onActivate(p.id),
          }}
          armed={confirmId === p.id}
          onEdit={() => onEdit(p)}
          onDelete={() => onDelete(p.id)}
          url={p.baseURL}
          kind={p.wireApi}
          apiKey={p.apiKey}
        >
          {p.model !== "" && (
            <span
              className="max-w-[110px] truncate font-mono text-[10px] text-muted-foreground"
              title={p.model}
            >
              {p.model}
            </span>
          )}
        </ProviderRow>
      ))}
    </ProviderListFrame>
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
