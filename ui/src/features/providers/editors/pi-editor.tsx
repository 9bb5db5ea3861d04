// The pi section: the providers of its models.json, with the default provider and model that
// pi keeps in settings.json.
import { Trash2 } from "lucide-react";
import type {
  ChoiceOption,
  PiProviderEntry,
  PiProviderView,
  ProviderCatalogEntry,
} from "@/lib/records";
import { useI18n } from "@/strings";
import {
  AdvancedToggle,
  ApiKeyField,
  ConfigFileLine,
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
import { baseUrlMessage, hasModelId, keyMessage, piPresetPick } from "./rules";
import { ListEditorSection, type ListFormProps, type ListProps } from "./list-section";
import type { PiEditor } from "./use-editor-state";

export type PiProviderFormProps = Omit<
  ListFormProps<PiProviderEntry>,
  "onFetchModels" | "fetchingModels" | "fetchErr"
> & {
  apis: readonly ChoiceOption[];
};

export function PiProviderForm({
  value,
  apis,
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
}: PiProviderFormProps) {
  const { t } = useI18n();
  const keyMsg = keyMessage({ key: value.id, isEdit, existingIds });
  const baseMsg = baseUrlMessage(value.baseURL);
  const modelsOk = hasModelId(value.models);
  const canSave = !busy && keyMsg === null && baseMsg === null && modelsOk;
  return (
    <FormFrame
      title={t(isEdit ? "pi.editTitle" : "pi.addTitle")}
      hint={t("pi.formHint")}
      busy={busy}
      canSave={canSave}
      error={error}
      onCancel={onCancel}
      onSave={onSave}
    >
      <ProviderIdentityFields
        agentId="pi"
        catalog={catalog}
        value={value}
        busy={busy}
        isEdit={isEdit}
        form={form}
        keyMsg={keyMsg}
        keyPlaceholder={t("pi.keyPlaceholder")}
        lockedKeyHint={t("pi.keyLockedHint")}
        presetPick={piPresetPick}
        onForm={onForm}
        onChange={onChange}
      />
      <TextField
        label={t("mp.baseUrl")}
        mono
        placeholder={t("pi.baseUrlPlaceholder")}
        value={value.baseURL}
        invalid={baseMsg !== null}
        onValue={(baseURL) => onChange({ ...value, baseURL })}
        below={baseMsg !== null && <Hint error>{t(baseMsg)}</Hint>}
      />
      <SelectField
        label={t("pi.api")}
        value={value.api}
        choices={apis}
        onValue={(api) => onChange({ ...value, api })}
        hint={t("pi.apiHint")}
      />
      <ApiKeyField
        value={value.apiKey}
        onValue={(apiKey) => onChange({ ...value, apiKey })}
        hint={t("pi.apiKeyHint")}
      />
      <ModelRows
        label={t("pi.models")}
        idPlaceholder={t("pi.modelIdPlaceholder")}
        models={value.models}
        missing={!modelsOk}
        missingText={t("pi.errModelsRequired")}
        addVariant="outline"
        removeIcon={<Trash2 className="size-3.5" />}
        onModels={(models) => onChange({ ...value, models })}
      >
        <Hint>{t("pi.modelsHint")}</Hint>
      </ModelRows>
      <AdvancedToggle
        open={form.advancedOpen}
        onToggle={() => onForm({ advancedOpen: !form.advancedOpen })}
      >
        <Hint>{t("pi.advancedHint")}</Hint>
      </AdvancedToggle>
    </FormFrame>
  );
}

export type PiProviderListProps = ListProps<PiProviderView, PiProviderEntry>;

export function PiProviderList({
  info,
  loading,
  confirmId,
  busyId,
  onAdd,
  onEdit,
  onDelete,
  onActivate,
}: PiProviderListProps) {
  const { t } = useI18n();
  const providers = info?.providers ?? [];
  return (
    <ProviderListFrame
      subtitle={t("pi.subtitle")}
      emptyHint={t("pi.emptyHint")}
      files={
        <>
          {info && <ConfigFileLine path={info.configFile} exists={info.exists} />}
          {info && info.settingsFile !== "" && <ConfigFileLine path={info.settingsFile} braces />}
          {info && info.defaultProvider !== "" && (
            <div className="rounded-md bg-muted px-2 py-1.5 text-[11px] text-muted-foreground">
              {t("pi.defaultLabel")}{" "}
              <span className="font-mono text-foreground">
                {info.defaultProvider}
                {info.defaultModel !== "" && ` / ${info.defaultModel}`}
              </span>
            </div>
          )}
        </>
      }
      loading={loading}
      empty={providers.length === 0}
      onAdd={onAdd}
    >
      {providers.map((p) => (
        <ProviderRow
          key={p.id}
          name={p.name || p.id}
          id={p.id}
          mark={{
            marked: p.isDefault,
            label: t("pi.default"),
            makeTitle: t("pi.setDefault"),
            making: busyId === p.id,
            onMake: () => onActivate(p.id),
          }}
          armed={confirmId === p.id}
          onEdit={() => onEdit(p)}
          onDelete={() => onDelete(p.id)}
          url={p.baseURL}
          kind={p.api}
          apiKey={p.apiKey}
        >
          <span
            className="shrink-0 font-mono text-[10px] text-muted-foreground"
            title={p.models.map((m) => m.id).join(", ")}
          >
            {t("pi.modelCount", { n: p.models.length })}
          </span>
        </ProviderRow>
      ))}
    </ProviderListFrame>
  );
}

export function PiSection({
  editor,
  catalog,
}: {
  editor: PiEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const apis = editor.state.view?.apis ?? [];
  return (
    <ListEditorSection
      editor={editor}
      catalog={catalog}
      errorIn="form"
      form={(props) => <PiProviderForm {...props} apis={apis} />}
      list={(props) => <PiProviderList {...props} />}
    />
  );
}
