// The Claude Code section: the env block of its settings.json, one provider (card, empty state
// or form).
import { Check, Pencil, Plus } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import type { ClaudeProviderView, ProviderCatalogEntry } from "@/lib/records";
import { useI18n } from "@/strings";
import {
  ApiKeyField,
  CenteredSpinner,
  ConfigFileLine,
  DeleteButton,
  EmptyState,
  ErrorText,
  FieldLabel,
  FormFrame,
  Hint,
  IconButton,
  KeyBadge,
  TextField,
} from "./parts";
import { ProviderPresetPicker } from "@/components/provider-preset-picker";
import {
  baseUrlMessage,
  CLAUDE_TIERS,
  claudePresetPick,
  claudeWithTier,
  type ClaudeDraft,
} from "./rules";
import type { ClaudeEditor, FormState } from "./use-editor-state";

export interface ClaudeProviderFormProps {
  value: ClaudeDraft;
  catalog: readonly ProviderCatalogEntry[];
  busy: boolean;
  error: string | null;
  form: FormState;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: ClaudeDraft) => void;
  onCancel: () => void;
  onSave: () => void;
}

export function ClaudeProviderForm({
  value,
  catalog,
  busy,
  error,
  form,
  onForm,
  onChange,
  onCancel,
  onSave,
}: ClaudeProviderFormProps) {
  const { t } = useI18n();
  const baseMessage = baseUrlMessage(value.baseURL);
  return (
    <FormFrame
      title={t("cl.editTitle")}
      hint={t("cl.formHint")}
      busy={busy}
      canSave={!busy && baseMessage === null}
      error={error}
      onCancel={onCancel}
      onSave={onSave}
    >
      <ProviderPresetPicker
        catalog={catalog}
        agentId="claude-code"
        value={form.preset}
        disabled={busy}
        onPick={(entry, endpoint) => {
          onForm({ preset: entry.id });
          onChange(claudePresetPick(value, entry, endpoint));
        }}
      />
      <TextField
        label={t("cl.providerName")}
        placeholder={t("oc.namePlaceholder")}
        value={value.name}
        onValue={(name) => onChange({ ...value, name })}
      />
      <TextField
        label={t("mp.baseUrl")}
        mono
        placeholder={t("cl.baseUrlPlaceholder")}
        value={value.baseURL}
        invalid={baseMessage !== null}
        onValue={(baseURL) => onChange({ ...value, baseURL })}
        below={baseMessage !== null && <Hint error>{t(baseMessage)}</Hint>}
      />
      <ApiKeyField value={value.apiKey} onValue={(apiKey) => onChange({ ...value, apiKey })} />
      <div className="flex flex-col gap-1.5">
        <FieldLabel>{t("cl.tiers")}</FieldLabel>
        {CLAUDE_TIERS.map((row) => {
          const tier = value.tiers.find((x) => x.tier === row.key);
          return (
            <div key={row.key} className="flex items-center gap-2">
              <span className="w-12 shrink-0 text-[11px] text-muted-foreground">
                {t(row.labelKey)}
              </span>
              <TextField
                aria-label={`${t(row.labelKey)} model`}
                mono
                placeholder={row.placeholder}
                value={tier?.model ?? ""}
                onValue={(model) => onChange(claudeWithTier(value, row.key, { model }))}
              />
              <TextField
                aria-label={`${t(row.labelKey)} name`}
                placeholder={t("oc.modelNamePlaceholder")}
                value={tier?.name ?? ""}
                onValue={(name) => onChange(claudeWithTier(value, row.key, { name }))}
              />
            </div>
          );
        })}
        <Hint>{t("cl.tiersHint")}</Hint>
      </div>
      <div className="border-t border-border pt-2">
        <button
          type="button"
          aria-expanded={form.advancedOpen}
          className="text-[11px] text-muted-foreground hover:text-foreground"
          onClick={() => onForm({ advancedOpen: !form.advancedOpen })}
        >
          {form.advancedOpen ? "▾" : "▸"} {t("mp.advanced")}
        </button>
        {form.advancedOpen &&
          (value.otherKeys.length > 0 ? (
            <div className="mt-1 flex flex-col gap-0.5">
              <Hint>{t("cl.otherKeysHint")}</Hint>
              <span className="font-mono text-[11px] break-all">{value.otherKeys.join(", ")}</span>
            </div>
          ) : (
            <p className="mt-1 text-[11px] text-muted-foreground">{t("cl.otherKeysNone")}</p>
          ))}
      </div>
    </FormFrame>
  );
}

export function ClaudeProviderEmpty({ onAdd }: { onAdd: () => void }) {
  const { t } = useI18n();
  return (
    <EmptyState title={t("cl.empty")} hint={t("cl.emptyHint")}>
      <Button variant="outline" size="sm" className="mt-2" onClick={onAdd}>
        <Plus />
        {t("cl.configure")}
      </Button>
    </EmptyState>
  );
}

function ClaudeProviderCard({
  view,
  armed,
  busy,
  onEdit,
  onDelete,
}: {
  view: ClaudeProviderView;
  armed: boolean;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t } = useI18n();
  const { provider } = view;
  const tiers = provider.tiers.filter((x) => x.model !== "");
  return (
    <div className="flex flex-col gap-1.5 rounded-md border border-border bg-card px-3 py-2">
      <div className="flex items-center gap-2">
        <Check className="size-3.5 shrink-0 text-primary" aria-hidden />
        <span className="min-w-0 flex-1 truncate text-xs font-medium">
          {provider.name || t("cl.title")}
        </span>
        <KeyBadge apiKey={provider.apiKey} />
        <IconButton title={t("mp.edit")} onClick={onEdit}>
          <Pencil className="size-3.5" />
        </IconButton>
        <DeleteButton armed={armed} disabled={busy} onClick={onDelete} />
      </div>
      <span
        className="truncate font-mono text-[11px] text-muted-foreground"
        title={provider.baseURL}
      >
        {provider.baseURL || "—"}
      </span>
      {tiers.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {tiers.map((x) => (
            <Badge key={x.tier} variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
              {x.tier}: {x.model}
            </Badge>
          ))}
        </div>
      )}
    </div>
  );
}

// Everything under the section's first row.
export function ClaudeCodeSection({
  editor,
  catalog,
}: {
  editor: ClaudeEditor;
  catalog: readonly ProviderCatalogEntry[];
}) {
  const { state } = editor;
  const { view, draft } = state;
  let body;
  if (draft) {
    body = (
      <ClaudeProviderForm
        value={draft}
        catalog={catalog}
        busy={state.busy}
        error={state.error}
        form={state.form}
        onForm={editor.setForm}
        onChange={editor.change}
        onCancel={editor.cancel}
        onSave={() => void editor.save(draft)}
      />
    );
  } else if (state.loading) {
    body = <CenteredSpinner />;
  } else if (view?.configured) {
    body = (
      <ClaudeProviderCard
        view={view}
        armed={state.confirm}
        busy={state.busy}
        onEdit={editor.open}
        onDelete={() => void editor.remove(state.confirm)}
      />
    );
  } else {
    body = <ClaudeProviderEmpty onAdd={editor.open} />;
  }
  return (
    <div className="flex flex-col gap-2">
      {view && <ConfigFileLine path={view.configFile} exists={view.exists} />}
      {body}
      {!draft && <ErrorText text={state.error} />}
    </div>
  );
}
