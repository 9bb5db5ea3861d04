// The OpenCode section: the provider object of its opencode.json.
import { X } from "lucide-react";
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
  ConfigFileLine,
  FetchButton,
  FetchErrorText,
  FormFrame,
  Hint,
  SelectField,
  TextField,
} from "./parts";
import {
  ModelRows,
  ProviderIdentityFields,
  ProviderListFrame,
  ProviderRow,
} from "./provider-frame";
import { hasModelId, keyMessage, npmBadge, openCodePresetPick } from "./rules";
import { ListEditorSection, type ListFormProps, type ListProps } from "./list-section";
import type { OpenCodeEditor } from "./use-editor-state";

export interface OpenCodeProviderFormProps extends ListFormProps<OpenCodeProviderEntry> {
  npmPackages: readonly ChoiceOption[];
}

export function OpenCodeProviderForm({
  value,
  npmPackages,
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
}: OpenCodeProviderFormProps) {
  const { t } = useI18n();
  const keyMsg = keyMessage({ key: value.id, isEdit, existingIds });
  const modelsOk = hasModelId(value.models);
  const canSave =
    !busy && keyMsg === null && value.name.trim() !== "" && value.baseURL.trim() !== "" && modelsOk;
  return (
    <FormFrame
      title={t(isEdit ? "oc.editTitle" : "oc.addTitle")}
      hint={t("oc.formHint")}
      busy={busy}
      canSave={canSave}
      error={error}
      onCancel={onCancel}
      onSave={onSave}
    >
      <ProviderIdentityFields
        agentId="opencode"
        catalog={catalog}
        value={value}
        busy={busy}
        isEdit={isEdit}
        form={form}
        keyMsg={keyMsg}
        keyPlaceholder={t("oc.keyPlaceholder")}
        presetPick={openCodePresetPick}
        onForm={onForm}
        onChange={onChange}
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
      <ModelRows
        label={t("oc.models")}
        idPlaceholder={t("oc.modelIdPlaceholder")}
        models={value.models}
        missing={!modelsOk}
        missingText={t("oc.errModelsRequired")}
        addVariant="ghost"
        removeIcon={<X className="size-3.5" />}
        keepOne
        tools={
          <FetchButton
            fetching={fetchingModels}
            disabled={value.baseURL.trim() === ""}
            onClick={onFetchModels}
          />
        }
        above={<FetchErrorText error={fetchErr} />}
        onModels={(models) => onChange({ ...value, models })}
      />
      <AdvancedToggle
        open={form.advancedOpen}
        onToggle={() => onForm({ advancedOpen: !form.advancedOpen })}
      >
        <Hint>{t("oc.headersHint")}</Hint>
      </AdvancedToggle>
    </FormFrame>
  );
}

export type OpenCodeProviderListProps = Omit<
  ListProps<OpenCodeProviderView, OpenCodeProviderEntry>,
  "busyId" | "onActivate"
>;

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
    <ProviderListFrame
      subtitle={t("oc.subtitle")}
      emptyHint={t("oc.emptyHint")}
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
          armed={confirmId === p.id}
          onEdit={() => onEdit(p)}
          onDelete={() => onDelete(p.id)}
          url={p.baseURL}
          kind={npmBadge(p.npm)}
          apiKey={p.apiKey}
        >
          <span className="shrink-0 text-[10px] text-muted-foreground">
            {t("oc.modelCount", { n: p.models.length })}
          </span>
        </ProviderRow>
      ))}
    </ProviderListFrame>
  );
}

export function OpenCodeSection({
  editor,
  catalog,
}: {
  editor: OpenCodeEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const npmPackages = editor.state.view?.npmPackages ?? [];
  return (
    <ListEditorSection
      editor={editor}
      catalog={catalog}
      errorIn="section"
      form={(props) => <OpenCodeProviderForm {...props} npmPackages={npmPackages} />}
      list={(props) => <OpenCodeProviderList {...props} />}
    />
  );
}
