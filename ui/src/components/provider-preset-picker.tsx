import type { ProviderCatalogEntry, ProviderEndpoint } from "@/lib/records";
import { useI18n } from "@/strings";
import {
  categoryLabelKey,
  groupPresetsByCategory,
  presetEndpoint,
  presetLabel,
} from "./provider-presets";

export interface PresetSelectProps {
  catalog: readonly ProviderCatalogEntry[];
  value: string;
  disabled?: boolean;
  onChange: (id: string) => void;
  id?: string;
}

// The select of the catalogue: a placeholder option, then one group per category run.
export function PresetSelect({ catalog, value, disabled, onChange, id }: PresetSelectProps) {
  const { t } = useI18n();
  return (
    <select
      id={id}
      className="h-8 w-full rounded-md border border-input-border bg-input-field px-2 text-xs"
      value={value}
      disabled={disabled}
      onChange={(event) => onChange(event.target.value)}
    >
      <option value="">{t("mp.vendorPick")}</option>
      {groupPresetsByCategory(catalog).map((group, index) => (
        <optgroup key={`${group.category}-${index}`} label={t(categoryLabelKey(group.category))}>
          {group.entries.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {presetLabel(entry)}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

export interface ProviderPresetPickerProps {
  catalog: readonly ProviderCatalogEntry[];
  agentId: string;
  value: string;
  disabled?: boolean;
  onPick: (entry: ProviderCatalogEntry, endpoint: ProviderEndpoint) => void;
}

// Stateless: shows `value` as chosen; a pick hands over the entry and its endpoint for the
// agent. Nothing at all with an empty catalogue.
export function ProviderPresetPicker({
  catalog,
  agentId,
  value,
  disabled,
  onPick,
}: ProviderPresetPickerProps) {
  const { t } = useI18n();
  if (catalog.length === 0) {
    return null;
  }
  const choose = (id: string) => {
    const entry = catalog.find((candidate) => candidate.id === id);
    if (id !== "" && entry) {
      onPick(entry, presetEndpoint(entry, agentId));
    }
  };
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[11px] text-muted-foreground">{t("mp.vendor")}</span>
      <PresetSelect catalog={catalog} value={value} disabled={disabled} onChange={choose} />
    </label>
  );
}
