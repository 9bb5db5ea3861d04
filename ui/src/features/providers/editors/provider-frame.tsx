// The frame that the Codex, OpenCode and pi editors share: the list of providers (subtitle and
// Add, the file lines, spinner, empty state, one row a provider with edit and the two-click
// delete) and the parts of the form that are alike (preset, name and key; the model rows).
import { Check, Pencil, Plus, Zap } from "lucide-react";
import type { ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ProviderPresetPicker } from "@/components/provider-preset-picker";
import { joinClasses } from "@/lib/join-classes";
import type { NamedModel, ProviderCatalogEntry, ProviderEndpoint } from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";
import {
  CenteredSpinner,
  DeleteButton,
  EmptyState,
  Hint,
  IconButton,
  KeyBadge,
  ListUrl,
  ModelsHeading,
  Spinner,
  TextField,
} from "./parts";
import { withName } from "./rules";
import type { FormState } from "./use-editor-state";

// The list: the subtitle with Add, the file lines, then a spinner while loading, the empty
// state when there are no providers, or the rows.
export function ProviderListFrame({
  subtitle,
  emptyHint,
  files,
  loading,
  empty,
  onAdd,
  children,
}: {
  subtitle: string;
  emptyHint: string;
  files: ReactNode;
  loading: boolean;
  empty: boolean;
  onAdd: () => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  let body: ReactNode = children;
  if (loading) {
    body = <CenteredSpinner />;
  } else if (empty) {
    body = <EmptyState title={t("oc.empty")} hint={emptyHint} />;
  }
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-[11px] text-muted-foreground">
          {subtitle}
        </span>
        <Button variant="outline" size="sm" className="shrink-0" onClick={onAdd}>
          <Plus />
          {t("oc.add")}
        </Button>
      </div>
      {files}
      {body}
    </div>
  );
}

// The one a list marks as in use (Codex's active provider, pi's default), with the button that
// makes another row the marked one.
export interface RowMark {
  marked: boolean;
  label: string;
  makeTitle: string;
  making: boolean;
  onMake: () => void;
}

// One provider: name, mark and key on the first line with the buttons; base URL, `kind` badge,
// key badge and `children` on the second. Without `mark` every row is checked and none stands
// out.
export function ProviderRow({
  name,
  id,
  mark,
  armed,
  onEdit,
  onDelete,
  url,
  kind,
  apiKey,
  children,
}: {
  name: string;
  id: string;
  mark?: RowMark;
  armed: boolean;
  onEdit: () => void;
  onDelete: () => void;
  url: string;
  kind: string;
  apiKey: string;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  const marked = mark?.marked ?? false;
  return (
    <div
      className={joinClasses(
        "flex flex-col gap-1 rounded-md border px-3 py-2",
        marked ? "border-primary/40 bg-primary/5" : "border-border hover:bg-accent/50",
      )}
    >
      {/* The actions move under the name when the armed delete button needs the room. */}
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
        {mark === undefined || marked ? (
          <Check className="size-3.5 shrink-0 text-primary" aria-hidden />
        ) : (
          <span className="size-3.5 shrink-0" />
        )}
        <span className="max-w-full min-w-0 shrink-0 truncate text-xs font-medium">{name}</span>
        {marked && (
          <Badge variant="success" className="px-1.5 py-0 text-[10px]">
            {mark?.label}
          </Badge>
        )}
        <Badge variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
          {id}
        </Badge>
        <div className="ml-auto flex shrink-0 items-center gap-0.5">
          {mark !== undefined && !marked && (
            <IconButton title={mark.makeTitle} disabled={mark.making} onClick={mark.onMake}>
              {mark.making ? <Spinner /> : <Zap className="size-3.5" />}
            </IconButton>
          )}
          <IconButton title={t("mp.edit")} onClick={onEdit}>
            <Pencil className="size-3.5" />
          </IconButton>
          <DeleteButton armed={armed} onClick={onDelete} />
        </div>
      </div>
      <div className="flex min-w-0 items-center gap-1.5 pl-5.5">
        <ListUrl url={url} />
        <Badge variant="secondary" className="shrink-0 px-1.5 py-0 text-[10px]">
          {kind}
        </Badge>
        <KeyBadge apiKey={apiKey} />
        {children}
      </div>
    </div>
  );
}

// The head of a provider form: the preset picker, the name (which fills an untouched key) and
// the key, locked while editing. `lockedKeyHint`, where given, replaces the key's hint while
// editing.
export function ProviderIdentityFields<E extends { id: string; name: string }>({
  agentId,
  catalog,
  value,
  busy,
  isEdit,
  form,
  keyMsg,
  keyPlaceholder,
  lockedKeyHint,
  presetPick,
  onForm,
  onChange,
}: {
  agentId: string;
  catalog: readonly ProviderCatalogEntry[];
  value: E;
  busy: boolean;
  isEdit: boolean;
  form: FormState;
  keyMsg: TextKey | null;
  keyPlaceholder: string;
  lockedKeyHint?: string;
  presetPick: (
    draft: E,
    entry: ProviderCatalogEntry,
    endpoint: ProviderEndpoint,
    keyTouched: boolean,
    isEdit: boolean,
  ) => E;
  onForm: (form: Partial<FormState>) => void;
  onChange: (value: E) => void;
}) {
  const { t } = useI18n();
  let keyBelow;
  if (isEdit && lockedKeyHint !== undefined) {
    keyBelow = <Hint error={keyMsg !== null}>{lockedKeyHint}</Hint>;
  } else if (keyMsg !== null) {
    keyBelow = <Hint error>{t(keyMsg)}</Hint>;
  } else {
    keyBelow = <Hint>{t("oc.keyHint")}</Hint>;
  }
  return (
    <>
      <ProviderPresetPicker
        catalog={catalog}
        agentId={agentId}
        value={form.preset}
        disabled={busy}
        onPick={(entry, endpoint) => {
          onForm({ preset: entry.id });
          onChange(presetPick(value, entry, endpoint, form.keyTouched, isEdit));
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
        placeholder={keyPlaceholder}
        value={value.id}
        disabled={isEdit}
        invalid={keyMsg !== null}
        onValue={(id) => {
          onForm({ keyTouched: true });
          onChange({ ...value, id });
        }}
        below={keyBelow}
      />
    </>
  );
}

// The models of a provider, a row each (id, name, remove), under a heading with `tools` and
// Add model; `missing` says no row has an id yet. With `keepOne` the last row cannot be removed.
// `above` stands between the heading and the rows, `children` below them.
export function ModelRows({
  label,
  idPlaceholder,
  models,
  missing,
  missingText,
  addVariant,
  removeIcon,
  keepOne = false,
  tools,
  above,
  onModels,
  children,
}: {
  label: string;
  idPlaceholder: string;
  models: readonly NamedModel[];
  missing: boolean;
  missingText: string;
  addVariant: "ghost" | "outline";
  removeIcon: ReactNode;
  keepOne?: boolean;
  tools?: ReactNode;
  above?: ReactNode;
  onModels: (models: NamedModel[]) => void;
  children?: ReactNode;
}) {
  const { t } = useI18n();
  const setModel = (index: number, change: Partial<NamedModel>) =>
    onModels(models.map((m, i) => (i === index ? { ...m, ...change } : m)));
  return (
    <div className="flex flex-col gap-1.5">
      <ModelsHeading label={label}>
        {tools}
        <Button
          variant={addVariant}
          size="sm"
          className="h-6 px-2 text-[11px]"
          onClick={() => onModels([...models, { id: "", name: "" }])}
        >
          <Plus className="size-3.5" />
          {t("oc.addModel")}
        </Button>
      </ModelsHeading>
      {above}
      {models.map((m, index) => (
        <div key={index} className="flex items-center gap-2">
          <TextField
            aria-label={`${label} ${index + 1} id`}
            mono
            placeholder={idPlaceholder}
            value={m.id}
            onValue={(id) => setModel(index, { id })}
          />
          <TextField
            aria-label={`${label} ${index + 1} name`}
            placeholder={t("oc.modelNamePlaceholder")}
            value={m.name}
            onValue={(name) => setModel(index, { name })}
          />
          <IconButton
            title={t("mp.delete")}
            disabled={keepOne && models.length <= 1}
            onClick={() => onModels(models.filter((_, i) => i !== index))}
          >
            {removeIcon}
          </IconButton>
        </div>
      ))}
      {missing && <Hint error>{missingText}</Hint>}
      {children}
    </div>
  );
}
