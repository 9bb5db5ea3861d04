import type { ProviderCatalogEntry, ProviderEndpoint } from "@/lib/records";
import type { TextKey } from "@/strings";

// Lower ranks come first; a category outside the table sits between the listed ones and custom.
const CATEGORY_RANK: Record<string, number> = {
  official: 0,
  cn_official: 1,
  aggregator: 2,
  third_party: 3,
  custom: 99,
};
const OTHER_RANK = 50;

export function categoryRank(category: string): number {
  return CATEGORY_RANK[category] ?? OTHER_RANK;
}

// The text key of a category's label; unknown categories are looked up the same way.
export function categoryLabelKey(category: string): TextKey {
  return `mp.presetCategory.${category}` as TextKey;
}

export interface PresetGroup {
  category: string;
  entries: ProviderCatalogEntry[];
}

// The catalogue sorted stably by category rank, cut into runs of one category.
export function groupPresetsByCategory(catalog: readonly ProviderCatalogEntry[]): PresetGroup[] {
  const sorted = catalog
    .map((entry, index) => ({ entry, index }))
    .sort(
      (a, b) =>
        categoryRank(a.entry.category) - categoryRank(b.entry.category) || a.index - b.index,
    )
    .map((item) => item.entry);
  const groups: PresetGroup[] = [];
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

// The entry's endpoint for one agent; without one, the entry's own base URL.
export function presetEndpoint(entry: ProviderCatalogEntry, agentId: string): ProviderEndpoint {
  const own = (entry.endpoints ?? []).find((endpoint) => endpoint.agent === agentId);
  return own ?? { agent: agentId, baseUrl: entry.baseUrl, wireApi: "", npm: "", piApi: "" };
}

export function presetLabel(entry: ProviderCatalogEntry): string {
  return entry.displayName || entry.name;
}
