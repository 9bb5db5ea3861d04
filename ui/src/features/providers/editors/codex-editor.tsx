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
import { ListEditorSection, type ListFormProps, type ListProps } from "./list-section";
import type { CodexEditor } from "./use-editor-state";

export interface CodexProviderFormProps extends ListFormProps<CodexProviderEntry> {
  wireApis: readonly ChoiceOption[];
}

export function CodexProviderForm({
  value,
  wireApis,
  catalog,
  existingIds,
  busy,
  isEdit,
  error,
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
      error={error}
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

export type CodexProviderListProps = ListProps<CodexProviderView, CodexProviderEntry>;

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
  const wireApis = editor.state.view?.wireApis ?? [];
  return (
    <ListEditorSection
      editor={editor}
      catalog={catalog}
      errorIn="section"
      form={(props) => <CodexProviderForm {...props} wireApis={wireApis} />}
      list={(props) => <CodexProviderList {...props} />}
    />
  );
}
