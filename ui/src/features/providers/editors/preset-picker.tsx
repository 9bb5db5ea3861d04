// The preset select of the agent forms: the catalogue grouped by category (official first,
// custom last), each entry's endpoint for the form's agent handed to onPick. It keeps no state;
// the chosen option is `value`.
import type { ProviderCatalogEntry, ProviderEndpoint } from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";

const CATEGORY_RANK: Record<string, number> = {
  official: 0,
  cn_official: 1,
  aggregator: 2,
  third_party: 3,
  custom: 99,
};
const rank = (category: string) => CATEGORY_RANK[category] ?? 50;

export function groupPresetsByCategory(catalog: readonly ProviderCatalogEntry[]) {
  const sorted = [...catalog].sort((a, b) => rank(a.category) - rank(b.category));
  const groups: { category: string; entries: ProviderCatalogEntry[] }[] = [];
  for (const entry of sorted) {
    const last = groups[groups.length - 1];
    if (last && last.category === entry.category) {
      last.entries.push(entry);
    } else {
      groups.push({ category: entry.category, entries: [entry] });
    }
  }
  return groups;
}

export function presetEndpoint(entry: ProviderCatalogEntry, agentId: string): ProviderEndpoint {
  return (
    entry.endpoints?.find((e) => e.agent === agentId) ?? {
      agent: agentId,
      baseUrl: entry.baseUrl,
      wireApi: "",
      npm: "",
      piApi: "",
    }
  );
}

export interface ProviderPresetPickerProps {
  catalog: readonly ProviderCatalogEntry[];
  agentId: string;
  value: string;
  disabled?: boolean;
  onPick: (entry: ProviderCatalogEntry, endpoint: ProviderEndpoint) => void;
}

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
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[11px] text-muted-foreground">{t("mp.vendor")}</span>
      <select
        className="h-8 w-full rounded-md border border-border bg-card px-2 text-xs"
        value={value}
        disabled={disabled}
        onChange={(event) => {
          const entry = catalog.find((e) => e.id === event.target.value);
          if (entry) {
            onPick(entry, presetEndpoint(entry, agentId));
          }
        }}
      >
        <option value="">{t("mp.vendorPick")}</option>
        {groupPresetsByCategory(catalog).map((group) => (
          <optgroup
            key={group.category}
            label={t(`mp.presetCategory.${group.category}` as TextKey)}
          >
            {group.entries.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.displayName || entry.name}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
    </label>
  );
}
