// The pi section: the providers of its models.json, with the default provider and model that
// pi keeps in settings.json.
import { Check, Pencil, Plus, Trash2, Zap } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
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
  CenteredSpinner,
  ConfigFileLine,
  DeleteButton,
  EmptyState,
  ErrorText,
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
import { baseUrlMessage, hasModelId, keyMessage, piPresetPick, withName } from "./rules";
import type { FormState, PiEditor } from "./use-editor-state";

export interface PiProviderFormProps {
  value: PiProviderEntry;
  apis: readonly ChoiceOption[];
  catalog: readonly ProviderCatalogEntry[];
  existingIds: readonly string[];
  busy: boolean;
  isEdit: boolean;
  error: string | null;
  form: FormState;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: PiProviderEntry) => void;
  onCancel: () => void;
  onSave: () => void;
}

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
  const setModel = (index: number, change: Partial<{ id: string; name: string }>) =>
    onChange({
      ...value,
      models: value.models.map((m, i) => (i === index ? { ...m, ...change } : m)),
    });
  let keyBelow;
  if (isEdit) {
    keyBelow = <Hint error={keyMsg !== null}>{t("pi.keyLockedHint")}</Hint>;
  } else if (keyMsg !== null) {
    keyBelow = <Hint error>{t(keyMsg)}</Hint>;
  } else {
    keyBelow = <Hint>{t("oc.keyHint")}</Hint>;
  }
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
      <ProviderPresetPicker
        catalog={catalog}
        agentId="pi"
        value={form.preset}
        disabled={busy}
        onPick={(entry, endpoint) => {
          onForm({ preset: entry.id });
          onChange(piPresetPick(value, entry, endpoint, form.keyTouched, isEdit));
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
        placeholder={t("pi.keyPlaceholder")}
        value={value.id}
        disabled={isEdit}
        invalid={keyMsg !== null}
        onValue={(id) => {
          onForm({ keyTouched: true });
          onChange({ ...value, id });
        }}
        below={keyBelow}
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
      <div className="flex flex-col gap-1.5">
        <ModelsHeading label={t("pi.models")}>
          <Button
            variant="outline"
            size="sm"
            className="h-6 px-2 text-[11px]"
            onClick={() => onChange({ ...value, models: [...value.models, { id: "", name: "" }] })}
          >
            <Plus className="size-3.5" />
            {t("oc.addModel")}
          </Button>
        </ModelsHeading>
        {value.models.map((m, index) => (
          <div key={index} className="flex items-center gap-2">
            <TextField
              aria-label={`${t("pi.models")} ${index + 1} id`}
              mono
              placeholder={t("pi.modelIdPlaceholder")}
              value={m.id}
              onValue={(id) => setModel(index, { id })}
            />
            <TextField
              aria-label={`${t("pi.models")} ${index + 1} name`}
              placeholder={t("oc.modelNamePlaceholder")}
              value={m.name}
              onValue={(name) => setModel(index, { name })}
            />
            <IconButton
              title={t("mp.delete")}
              onClick={() =>
                onChange({ ...value, models: value.models.filter((_, i) => i !== index) })
              }
            >
              <Trash2 className="size-3.5" />
            </IconButton>
          </div>
        ))}
        {!modelsOk && <Hint error>{t("pi.errModelsRequired")}</Hint>}
        <Hint>{t("pi.modelsHint")}</Hint>
      </div>
      <AdvancedToggle
        open={form.advancedOpen}
        onToggle={() => onForm({ advancedOpen: !form.advancedOpen })}
      >
        <Hint>{t("pi.advancedHint")}</Hint>
      </AdvancedToggle>
    </FormFrame>
  );
}

export interface PiProviderListProps {
  info: PiProviderView | null;
  loading: boolean;
  confirmId: string | null;
  busyId: string | null;
  onAdd: () => void;
  onEdit: (entry: PiProviderEntry) => void;
  onDelete: (id: string) => void;
  onActivate: (id: string) => void;
}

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
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-[11px] text-muted-foreground">
          {t("pi.subtitle")}
        </span>
        <Button variant="outline" size="sm" className="shrink-0" onClick={onAdd}>
          <Plus />
          {t("oc.add")}
        </Button>
      </div>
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
      {loading ? (
        <CenteredSpinner />
      ) : providers.length === 0 ? (
        <EmptyState title={t("oc.empty")} hint={t("pi.emptyHint")} />
      ) : (
        providers.map((p) => (
          <div
            key={p.id}
            className={joinClasses(
              "flex flex-col gap-1 rounded-md border px-3 py-2",
              p.isDefault ? "border-primary/40 bg-primary/5" : "border-border hover:bg-accent/50",
            )}
          >
            <div className="flex items-center gap-2">
              {p.isDefault ? (
                <Check className="size-3.5 shrink-0 text-primary" aria-hidden />
              ) : (
                <span className="size-3.5 shrink-0" />
              )}
              <span className="min-w-0 truncate text-xs font-medium">{p.name || p.id}</span>
              {p.isDefault && (
                <Badge variant="success" className="px-1.5 py-0 text-[10px]">
                  {t("pi.default")}
                </Badge>
              )}
              <Badge variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
                {p.id}
              </Badge>
              <div className="ml-auto flex shrink-0 items-center gap-0.5">
                {!p.isDefault && (
                  <IconButton
                    title={t("pi.setDefault")}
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
                {p.api}
              </Badge>
              <KeyBadge apiKey={p.apiKey} />
              <span
                className="shrink-0 font-mono text-[10px] text-muted-foreground"
                title={p.models.map((m) => m.id).join(", ")}
              >
                {t("pi.modelCount", { n: p.models.length })}
              </span>
            </div>
          </div>
        ))
      )}
    </div>
  );
}

export function PiSection({
  editor,
  catalog,
}: {
  editor: PiEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const { state } = editor;
  const { view, draft } = state;
  return (
    <div className="flex flex-col gap-2">
      {draft ? (
        <PiProviderForm
          value={draft}
          apis={view?.apis ?? []}
          catalog={catalog}
          existingIds={(view?.providers ?? []).map((p) => p.id)}
          busy={state.busy}
          isEdit={state.editing}
          error={state.error}
          form={state.form}
          onForm={editor.setForm}
          onChange={editor.change}
          onCancel={editor.cancel}
          onSave={() => void editor.save(draft)}
        />
      ) : (
        <>
          <PiProviderList
            info={view}
            loading={state.loading}
            confirmId={state.confirm}
            busyId={state.activating}
            onAdd={editor.add}
            onEdit={editor.edit}
            onDelete={(id) => void editor.remove(id, state.confirm === id)}
            onActivate={(id) => void editor.activate(id)}
          />
          <ErrorText text={state.error} />
        </>
      )}
    </div>
  );
}
