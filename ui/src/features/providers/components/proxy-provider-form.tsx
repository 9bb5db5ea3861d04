import { ChevronDown, ChevronRight, ExternalLink, LoaderCircle, RefreshCw, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { PresetSelect } from "@/components/provider-preset-picker";
import { Button } from "@/components/ui/button";
import { commands } from "@/lib/bridge";
import { joinClasses } from "@/lib/join-classes";
import type { AgentEntryApi, ModelProviderInput, ProviderCatalogEntry } from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";
import {
  applyPreset,
  canSave,
  effectiveEndpoint,
  fetchErrorText,
  ownerName,
} from "../provider-rules";

const API_FORMATS = ["anthropic", "openai_chat", "openai_responses"] as const;
const AUTH_STYLES = ["auto", "bearer", "x-api-key"] as const;

const FIELD_CLASS =
  "h-8 w-full rounded-md border border-input-border bg-input-field px-2 text-xs select-text";

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1">
      <span className="text-[11px] text-muted-foreground">{label}</span>
      {children}
    </label>
  );
}

export interface ProxyProviderFormProps {
  draft: ModelProviderInput;
  onDraftChange: (draft: ModelProviderInput) => void;
  catalog: readonly ProviderCatalogEntry[];
  agents: readonly AgentEntryApi[];
  busy: boolean;
  // The save's failure text, shown inside the form while it stays open.
  error: string | null;
  // Saves the draft as given; resolves true when the store took it.
  onSave: (provider: ModelProviderInput) => Promise<boolean>;
  onClose: () => void;
}

// The form of a new proxy provider, or of a saved one being edited. A refused save keeps the form and its typed values open
// with the store's text, so nothing typed is lost.
export function ProxyProviderForm({
  draft,
  onDraftChange,
  catalog,
  agents,
  busy,
  error,
  onSave,
  onClose,
}: ProxyProviderFormProps) {
  const { t } = useI18n();
  const [presetId, setPresetId] = useState("");
  const [advanced, setAdvanced] = useState(false);
  const [fetched, setFetched] = useState<string[] | null>(null);
  const [fetchError, setFetchError] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const preset = catalog.find((entry) => entry.id === presetId) ?? null;
  const set = (change: Partial<ModelProviderInput>) => onDraftChange({ ...draft, ...change });

  const pickPreset = (id: string) => {
    setPresetId(id);
    setFetched(null);
    setFetchError(null);
    const entry = catalog.find((candidate) => candidate.id === id);
    if (id !== "" && entry) {
      onDraftChange(applyPreset(draft, entry));
    }
  };

  const fetchModels = async () => {
    if (!preset) {
      return;
    }
    setFetching(true);
    setFetchError(null);
    try {
      setFetched(await commands.fetchProviderModels(preset.id, draft.apiKey || null));
    } catch (failure) {
      setFetchError(fetchErrorText(String(failure), t));
    }
    setFetching(false);
  };

  const fetchable = preset !== null && preset.modelsUrl !== "";
  const chips = fetched ?? preset?.models ?? [];

  return (
    <div
      className="flex flex-col gap-2.5 rounded-md border border-border p-3"
      data-testid="provider-form"
    >
      <div className="flex items-center">
        <span className="text-xs font-medium">{t(draft.id === "" ? "mp.add" : "mp.edit")}</span>
        <Button
          variant="ghost"
          size="icon"
          className="ml-auto h-6 w-6 [&_svg]:size-3.5"
          title={t("mp.cancel")}
          aria-label={t("mp.cancel")}
          onClick={onClose}
        >
          <X />
        </Button>
      </div>
      <p className="rounded-md bg-muted px-2 py-1 text-[11px] text-muted-foreground">
        {t("mp.ownerHint", { name: ownerName(draft.agentId, agents, t) })}
      </p>

      {catalog.length > 0 && (
        <div className="flex flex-col gap-1">
          <label className="flex flex-col gap-1">
            <span className="text-[11px] text-muted-foreground">{t("mp.vendor")}</span>
            <PresetSelect catalog={catalog} value={presetId} onChange={pickPreset} />
          </label>
          {preset?.consoleUrl && (
            <a
              href={preset.consoleUrl}
              target="_blank"
              rel="noreferrer"
              className="flex items-center gap-1 self-start text-[11px] text-primary hover:underline [&_svg]:size-3"
            >
              <ExternalLink />
              {t("mp.getKey")}
            </a>
          )}
        </div>
      )}

      <Field label={t("mp.name")}>
        <input
          className={FIELD_CLASS}
          placeholder={t("mp.namePlaceholder")}
          value={draft.name}
          onChange={(event) => set({ name: event.target.value })}
        />
      </Field>
      <div className="flex flex-col gap-1">
        <Field label={t("mp.baseUrl")}>
          <input
            className={joinClasses(FIELD_CLASS, "font-mono")}
            placeholder={t("mp.baseUrlPlaceholder")}
            value={draft.baseUrl}
            onChange={(event) => set({ baseUrl: event.target.value })}
          />
        </Field>
        <label className="flex items-center gap-1.5 text-[11px] text-muted-foreground">
          <input
            type="checkbox"
            checked={draft.isFullUrl}
            onChange={(event) => set({ isFullUrl: event.target.checked })}
          />
          {t("mp.isFullUrl")}
        </label>
      </div>
      <Field label={t("mp.apiKey")}>
        <input
          type="password"
          autoComplete="off"
          className={joinClasses(FIELD_CLASS, "font-mono")}
          placeholder={t(draft.hasKey ? "mp.apiKeyKeepHint" : "mp.apiKeyPlaceholder")}
          value={draft.apiKey}
          onChange={(event) => set({ apiKey: event.target.value })}
        />
      </Field>
      <div className="grid grid-cols-2 gap-2">
        <Field label={t("mp.apiFormat")}>
          <select
            className={FIELD_CLASS}
            value={draft.apiFormat}
            onChange={(event) => set({ apiFormat: event.target.value })}
          >
            {API_FORMATS.map((format) => (
              <option key={format} value={format}>
                {t(`mp.format.${format}` as TextKey)}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t("mp.authStyle")}>
          <select
            className={FIELD_CLASS}
            value={draft.authStyle}
            onChange={(event) => set({ authStyle: event.target.value })}
          >
            {AUTH_STYLES.map((style) => (
              <option key={style} value={style}>
                {t(`mp.auth.${style}` as TextKey)}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <div className="grid grid-cols-2 gap-2">
        <Field label={t("mp.model")}>
          <input
            className={joinClasses(FIELD_CLASS, "font-mono")}
            placeholder={t("mp.modelPlaceholder")}
            list={preset && preset.models.length > 0 ? "catalog-models" : undefined}
            value={draft.model ?? ""}
            onChange={(event) => set({ model: event.target.value })}
          />
        </Field>
        <Field label={t("mp.notes")}>
          <input
            className={FIELD_CLASS}
            value={draft.notes ?? ""}
            onChange={(event) => set({ notes: event.target.value })}
          />
        </Field>
      </div>
      {preset && preset.models.length > 0 && (
        <datalist id="catalog-models">
          {preset.models.map((model) => (
            <option key={model} value={model} />
          ))}
        </datalist>
      )}

      <div className="border-t border-border pt-2">
        <button
          type="button"
          aria-expanded={advanced}
          className="flex items-center gap-1 text-[11px] font-medium text-muted-foreground [&_svg]:size-3.5"
          onClick={() => setAdvanced((open) => !open)}
        >
          {advanced ? <ChevronDown /> : <ChevronRight />}
          {t("mp.advanced")}
        </button>
        {advanced && (
          <div className="mt-2 flex flex-col gap-2">
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-[11px] text-muted-foreground">{t("mp.availableModels")}</span>
              <Button
                variant="outline"
                size="sm"
                disabled={fetching || !fetchable}
                title={fetchable ? undefined : t("mp.fetchUnsupported")}
                onClick={() => void fetchModels()}
              >
                {fetching ? <LoaderCircle className="animate-spin" /> : <RefreshCw />}
                {t(fetching ? "mp.fetching" : "mp.fetchModels")}
              </Button>
              {preset && preset.modelsUrl === "" && (
                <span className="text-[10px] text-muted-foreground">
                  {t("mp.fetchUnsupported")}
                </span>
              )}
            </div>
            {fetchError && <p className="text-[11px] text-warning">{fetchError}</p>}
            {chips.length > 0 && (
              <div className="flex flex-wrap gap-1">
                {chips.map((model) => (
                  <button
                    key={model}
                    type="button"
                    aria-pressed={draft.model === model}
                    onClick={() => set({ model })}
                    className={joinClasses(
                      "rounded-full border px-2 py-0.5 font-mono text-[10px]",
                      draft.model === model
                        ? "border-primary bg-primary text-primary-foreground"
                        : "border-border text-muted-foreground hover:bg-accent",
                    )}
                  >
                    {model}
                  </button>
                ))}
              </div>
            )}
            <p className="text-[10px] text-muted-foreground">{t("mp.modelMappingHint")}</p>
            <div className="flex flex-col gap-1">
              <span className="text-[11px] text-muted-foreground">{t("mp.effectiveEndpoint")}</span>
              <code
                data-testid="effective-endpoint"
                className="rounded-md border border-border bg-background px-2 py-1 text-[10px] break-all select-text"
              >
                {effectiveEndpoint(draft.baseUrl, draft.apiFormat, draft.isFullUrl)}
              </code>
            </div>
          </div>
        )}
      </div>

      {error !== null && (
        <p role="alert" className="text-[11px] break-all text-destructive">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="outline" size="sm" disabled={busy} onClick={onClose}>
          {t("mp.cancel")}
        </Button>
        <Button
          size="sm"
          disabled={busy || !canSave(draft)}
          onClick={() => {
            void onSave(draft).then((saved) => {
              if (saved) {
                onClose();
              }
            });
          }}
        >
          {busy && <LoaderCircle className="animate-spin" />}
          {t("mp.save")}
        </Button>
      </div>
    </div>
  );
}
