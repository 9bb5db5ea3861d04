// The rules that the four agent provider editors (Claude Code, Codex, OpenCode, pi) share, and
// each form's pure steps: blank and normalised drafts, preset picks, fetch results, the entries
// sent on save. Nothing here touches the bridge or React.
import type {
  ChoiceOption,
  ClaudeProviderEntry,
  ClaudeTierEntry,
  CodexProviderEntry,
  NamedModel,
  OpenCodeProviderEntry,
  PiProviderEntry,
  ProviderCatalogEntry,
  ProviderEndpoint,
} from "@/lib/records";
import type { TextKey } from "@/strings";

// The provider key derived from a display name: lower-cased letters a-z and digits kept, every
// run of other characters one "-" (none at the start or the end); "provider" when nothing is left.
export function providerKeyFromName(name: string): string {
  let key = "";
  let lastWasDash = false;
  for (const char of name) {
    const lower = char.toLowerCase();
    if (/[a-z0-9]/.test(lower)) {
      key += lower;
      lastWasDash = false;
    } else if (!lastWasDash && key !== "") {
      key += "-";
      lastWasDash = true;
    }
  }
  key = key.replace(/-+$/, "");
  return key === "" ? "provider" : key;
}

// One or more groups of a-z and 0-9 joined by single dashes.
export function isProviderKey(key: string): boolean {
  return /^[a-z0-9]+(-[a-z0-9]+)*$/.test(key);
}

// Codex's built-in providers, which a custom table must not shadow.
export const CODEX_RESERVED_KEYS = ["openai", "ollama", "lmstudio"];

export interface KeyCheck {
  key: string;
  isEdit: boolean;
  existingIds: readonly string[];
  // Codex only: the built-in keys are refused too.
  reserved?: readonly string[];
}

// The first message that applies to the key field, or null.
export function keyMessage({ key, isEdit, existingIds, reserved = [] }: KeyCheck): TextKey | null {
  const trimmed = key.trim();
  if (trimmed === "") {
    return "oc.errKeyRequired";
  }
  if (!isProviderKey(trimmed)) {
    return "oc.errKeyFormat";
  }
  if (reserved.includes(trimmed)) {
    return "cx.errKeyReserved";
  }
  if (!isEdit && existingIds.includes(trimmed)) {
    return "oc.errKeyTaken";
  }
  return null;
}

// The form's check of a base URL; the scheme is compared without regard to case (the commands
// compare it in lower case and refuse what this lets through).
export function baseUrlMessage(url: string): TextKey | null {
  const trimmed = url.trim();
  if (trimmed === "") {
    return "oc.errBaseRequired";
  }
  return /^https?:\/\//i.test(trimmed) ? null : "oc.errBaseScheme";
}

export function urlWithoutScheme(url: string): string {
  return url.replace(/^https?:\/\//i, "");
}

const withoutTrailingSlashes = (url: string) => url.replace(/\/+$/, "");

// The catalogue entry whose model list a form fetches, or null. A form made from a preset fetches
// by that preset, whatever URL it shows now (a preset's endpoint for an agent is often not the
// catalogue's base URL); otherwise the typed base URL has to be a catalogue entry's own.
export function fetchableEntry(
  catalog: readonly ProviderCatalogEntry[],
  baseUrl: string,
  presetId = "",
): ProviderCatalogEntry | null {
  const picked = presetId === "" ? undefined : catalog.find((e) => e.id === presetId);
  if (picked && picked.modelsUrl !== "") {
    return picked;
  }
  const wanted = withoutTrailingSlashes(baseUrl.trim());
  return (
    catalog.find((e) => withoutTrailingSlashes(e.baseUrl) === wanted && e.modelsUrl !== "") ?? null
  );
}

// A key text holding the mask mark is the masked key a view showed, never a real one.
export const isMaskedKey = (key: string) => key.includes("•");

// The key the fetch sends: none for an empty field or for the masked key of the view (the core
// then uses the key it has stored for that endpoint).
export function fetchKey(apiKey: string): string | null {
  return apiKey === "" || isMaskedKey(apiKey) ? null : apiKey;
}

export type FetchFailure =
  { key: "mp.invalidKey" } | { key: "mp.fetchNeedKey" } | { key: "mp.fetchFailed"; detail: string };

export function fetchFailure(text: string): FetchFailure {
  if (text.includes("401") || text.includes("403")) {
    return { key: "mp.invalidKey" };
  }
  if (text.includes("missing api key")) {
    return { key: "mp.fetchNeedKey" };
  }
  return { key: "mp.fetchFailed", detail: text };
}

export const presetName = (entry: ProviderCatalogEntry) => entry.displayName || entry.name;

const blank = (text: string) => text.trim() === "";

// ---- Claude Code ----

export const CLAUDE_TIERS: { key: string; labelKey: TextKey; placeholder: string }[] = [
  { key: "sonnet", labelKey: "cl.sonnet", placeholder: "claude-sonnet-4-6" },
  { key: "opus", labelKey: "cl.opus", placeholder: "claude-opus-4-6" },
  { key: "haiku", labelKey: "cl.haiku", placeholder: "claude-haiku-4-5" },
];

export type ClaudeDraft = Required<ClaudeProviderEntry>;

// The draft a Claude form opens on: missing texts empty, exactly the three tiers in table order.
export function claudeDraft(entry: ClaudeProviderEntry | null | undefined): ClaudeDraft {
  const tiers = entry?.tiers ?? [];
  return {
    name: entry?.name ?? "",
    baseURL: entry?.baseURL ?? "",
    apiKey: entry?.apiKey ?? "",
    otherKeys: [...(entry?.otherKeys ?? [])],
    tiers: CLAUDE_TIERS.map(({ key }) => {
      const found = tiers.find((t) => t.tier === key);
      return { tier: key, model: found?.model ?? "", name: found?.name ?? "" };
    }),
  };
}

export function claudeWithTier(
  draft: ClaudeDraft,
  tier: string,
  change: Partial<Pick<ClaudeTierEntry, "model" | "name">>,
): ClaudeDraft {
  const has = draft.tiers.some((t) => t.tier === tier);
  const tiers = has
    ? draft.tiers.map((t) => (t.tier === tier ? { ...t, ...change } : t))
    : [...draft.tiers, { tier, model: "", name: "", ...change }];
  return { ...draft, tiers };
}

export function claudePresetPick(
  draft: ClaudeDraft,
  entry: ProviderCatalogEntry,
  endpoint: ProviderEndpoint,
): ClaudeDraft {
  const next = {
    ...draft,
    name: blank(draft.name) ? presetName(entry) : draft.name,
    baseURL: blank(draft.baseURL) ? endpoint.baseUrl : draft.baseURL,
  };
  const first = entry.models[0];
  if (first === undefined) {
    return next;
  }
  const open = CLAUDE_TIERS.find(({ key }) =>
    blank(next.tiers.find((t) => t.tier === key)?.model ?? ""),
  );
  return open ? claudeWithTier(next, open.key, { model: first }) : next;
}

export function claudeSaveEntry(draft: ClaudeDraft): ClaudeDraft {
  return {
    ...draft,
    name: draft.name.trim(),
    baseURL: draft.baseURL.trim(),
    apiKey: draft.apiKey.trim(),
    tiers: draft.tiers.map((t) => ({ ...t, model: t.model.trim(), name: t.name.trim() })),
  };
}

// ---- Codex ----

export const firstChoice = (choices: readonly ChoiceOption[] | undefined, fallback: string) =>
  choices?.[0]?.value ?? fallback;

export function codexBlank(wireApis: readonly ChoiceOption[] | undefined): CodexProviderEntry {
  return {
    id: "",
    name: "",
    baseURL: "",
    apiKey: "",
    model: "",
    wireApi: firstChoice(wireApis, "chat"),
    active: false,
  };
}

export function codexDraft(entry: Partial<CodexProviderEntry>): CodexProviderEntry {
  return {
    id: entry.id ?? "",
    name: entry.name ?? "",
    baseURL: entry.baseURL ?? "",
    apiKey: entry.apiKey ?? "",
    model: entry.model ?? "",
    wireApi: entry.wireApi ?? "chat",
    active: entry.active ?? false,
  };
}

// A name change, and with it the derived key while the key is neither touched nor locked.
export function withName<T extends { id: string; name: string }>(
  draft: T,
  name: string,
  keyTouched: boolean,
  isEdit: boolean,
): T {
  return keyTouched || isEdit
    ? { ...draft, name }
    : { ...draft, name, id: providerKeyFromName(name) };
}

// Name, key (re-derived from the preset's name even when the typed name stays) and base URL, as
// the three forms with a key take them from a preset.
function keyedPresetPick<T extends { id: string; name: string; baseURL: string }>(
  draft: T,
  entry: ProviderCatalogEntry,
  endpoint: ProviderEndpoint,
  keyTouched: boolean,
  isEdit: boolean,
): T {
  return {
    ...draft,
    name: blank(draft.name) ? presetName(entry) : draft.name,
    id: keyTouched || isEdit ? draft.id : providerKeyFromName(presetName(entry)),
    baseURL: blank(draft.baseURL) ? endpoint.baseUrl : draft.baseURL,
  };
}

export function codexPresetPick(
  draft: CodexProviderEntry,
  entry: ProviderCatalogEntry,
  endpoint: ProviderEndpoint,
  keyTouched: boolean,
  isEdit: boolean,
): CodexProviderEntry {
  const next = keyedPresetPick(draft, entry, endpoint, keyTouched, isEdit);
  return {
    ...next,
    wireApi: endpoint.wireApi !== "" ? endpoint.wireApi : next.wireApi,
    model: blank(next.model) ? (entry.models[0] ?? next.model) : next.model,
  };
}

export function codexFetched(
  draft: CodexProviderEntry,
  ids: readonly string[],
): CodexProviderEntry {
  const first = ids[0];
  return first !== undefined && blank(draft.model) ? { ...draft, model: first } : draft;
}

export function codexSaveEntry(draft: CodexProviderEntry): CodexProviderEntry {
  return {
    ...draft,
    id: draft.id.trim(),
    name: draft.name.trim(),
    baseURL: draft.baseURL.trim(),
    apiKey: draft.apiKey.trim(),
    model: draft.model.trim(),
  };
}

// ---- OpenCode and pi: model rows ----

const blankModel = (): NamedModel => ({ id: "", name: "" });
const copyModels = (models: readonly NamedModel[] | undefined) =>
  models && models.length > 0 ? models.map((m) => ({ id: m.id, name: m.name })) : [blankModel()];
export const hasModelId = (models: readonly NamedModel[]) => models.some((m) => !blank(m.id));

// The preset's first model goes into the first row while no row has an id.
function withPresetModel(models: NamedModel[], entry: ProviderCatalogEntry): NamedModel[] {
  const first = entry.models[0];
  if (first === undefined || hasModelId(models)) {
    return models;
  }
  const [head, ...rest] = models;
  return head ? [{ ...head, id: first }, ...rest] : [{ id: first, name: "" }];
}

export const DEFAULT_NPM = "@ai-sdk/openai-compatible";

export function openCodeBlank(npmPackages: readonly ChoiceOption[] | undefined) {
  return {
    id: "",
    name: "",
    baseURL: "",
    apiKey: "",
    npm: firstChoice(npmPackages, DEFAULT_NPM),
    models: [blankModel()],
  } satisfies OpenCodeProviderEntry;
}

export function openCodeDraft(
  entry: Partial<OpenCodeProviderEntry>,
  npmPackages: readonly ChoiceOption[] | undefined,
): OpenCodeProviderEntry {
  const draft: OpenCodeProviderEntry = {
    id: entry.id ?? "",
    name: entry.name ?? "",
    baseURL: entry.baseURL ?? "",
    apiKey: entry.apiKey ?? "",
    npm: entry.npm || firstChoice(npmPackages, DEFAULT_NPM),
    models: copyModels(entry.models),
  };
  if ("headers" in entry) {
    draft.headers = entry.headers;
  }
  return draft;
}

export const npmBadge = (npm: string) => npm.replace(/^@ai-sdk\//, "");

export function openCodePresetPick(
  draft: OpenCodeProviderEntry,
  entry: ProviderCatalogEntry,
  endpoint: ProviderEndpoint,
  keyTouched: boolean,
  isEdit: boolean,
): OpenCodeProviderEntry {
  const next = keyedPresetPick(draft, entry, endpoint, keyTouched, isEdit);
  return {
    ...next,
    npm: endpoint.npm !== "" ? endpoint.npm : next.npm,
    models: withPresetModel(next.models, entry),
  };
}

// The rows become the fetched ids in their order, each keeping the name its id had.
export function openCodeFetched(
  draft: OpenCodeProviderEntry,
  ids: readonly string[],
): OpenCodeProviderEntry {
  const names = new Map(draft.models.map((m) => [m.id, m.name]));
  return { ...draft, models: ids.map((id) => ({ id, name: names.get(id) ?? "" })) };
}

// Ids and names of the kept rows go as typed; npm and headers as they are.
export function openCodeSaveEntry(draft: OpenCodeProviderEntry): OpenCodeProviderEntry {
  return {
    ...draft,
    id: draft.id.trim(),
    name: draft.name.trim(),
    baseURL: draft.baseURL.trim(),
    apiKey: draft.apiKey.trim(),
    models: draft.models.filter((m) => !blank(m.id)),
  };
}

export const DEFAULT_PI_API = "anthropic-messages";

export function piBlank(apis: readonly ChoiceOption[] | undefined): PiProviderEntry {
  return {
    id: "",
    name: "",
    baseURL: "",
    apiKey: "",
    api: firstChoice(apis, DEFAULT_PI_API),
    models: [blankModel()],
    isDefault: false,
  };
}

export function piDraft(entry: Partial<PiProviderEntry>): PiProviderEntry {
  return {
    id: entry.id ?? "",
    name: entry.name ?? "",
    baseURL: entry.baseURL ?? "",
    apiKey: entry.apiKey ?? "",
    api: entry.api || DEFAULT_PI_API,
    models: copyModels(entry.models),
    isDefault: entry.isDefault ?? false,
  };
}

export function piPresetPick(
  draft: PiProviderEntry,
  entry: ProviderCatalogEntry,
  endpoint: ProviderEndpoint,
  keyTouched: boolean,
  isEdit: boolean,
): PiProviderEntry {
  const next = keyedPresetPick(draft, entry, endpoint, keyTouched, isEdit);
  return {
    ...next,
    api: endpoint.piApi !== "" ? endpoint.piApi : next.api,
    models: withPresetModel(next.models, entry),
  };
}

export function piSaveEntry(draft: PiProviderEntry): PiProviderEntry {
  return {
    ...draft,
    id: draft.id.trim(),
    name: draft.name.trim(),
    baseURL: draft.baseURL.trim(),
    apiKey: draft.apiKey.trim(),
    models: draft.models
      .filter((m) => !blank(m.id))
      .map((m) => ({ id: m.id.trim(), name: m.name.trim() })),
  };
}
