// The pure rules of the models section: the proxy's port field, the provider draft, the preview
// of the upstream endpoint and the texts of a failed model-list fetch.
import { presetLabel } from "@/components/provider-presets";
import type {
  ModelProviderInput,
  ProviderCatalogEntry,
  ProviderStateResponse,
} from "@/lib/records";
import type { TextKey } from "@/strings";

export const DEFAULT_PROXY_PORT = 15721;

// What the port field keeps of a typed text: the digits 0-9, nothing else, no length limit.
export function portFieldText(typed: string): string {
  return typed.replace(/[^0-9]/g, "");
}

// The field's text as a port: a whole base-10 number above 0, else null.
function parsePort(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) {
    return null;
  }
  const value = Number.parseInt(text, 10);
  return value > 0 ? value : null;
}

// The port that Enable/Disable sends: the field's, else the stored one.
export function portForToggle(text: string, snapshot: ProviderStateResponse): number {
  return parsePort(text) ?? snapshot.proxyPort;
}

// The port a commit of the field sends, or null when nothing is to be sent (no snapshot, not a
// port, or the stored one).
export function portToCommit(text: string, snapshot: ProviderStateResponse | null): number | null {
  if (!snapshot) {
    return null;
  }
  const port = parsePort(text);
  return port === null || port === snapshot.proxyPort ? null : port;
}

export type ProxyState = "running" | "error" | "stopped";

export function proxyState(snapshot: ProviderStateResponse | null): ProxyState {
  if (snapshot?.proxyRunning) {
    return "running";
  }
  return snapshot?.proxyError ? "error" : "stopped";
}

export function proxyEndpoint(snapshot: ProviderStateResponse | null): string {
  return snapshot ? `http://127.0.0.1:${snapshot.proxyPort}` : "—";
}

// A new provider owned by the given tab ("" = every agent).
export function newDraft(agentId: string): ModelProviderInput {
  return {
    id: "",
    name: "",
    baseUrl: "",
    apiKey: "",
    hasKey: false,
    apiFormat: "anthropic",
    authStyle: "auto",
    isFullUrl: false,
    model: null,
    notes: null,
    createdAtMs: 0,
    sortIndex: 0,
    agentId,
  };
}

const blank = (text: string | null | undefined) => (text ?? "").trim() === "";

// The draft after choosing a preset: typed name and model stay, the rest comes from the entry's
// own (top-level) values; key, notes and owner are untouched.
export function applyPreset(
  draft: ModelProviderInput,
  entry: ProviderCatalogEntry,
): ModelProviderInput {
  return {
    ...draft,
    name: blank(draft.name) ? presetLabel(entry) : draft.name,
    baseUrl: entry.baseUrl !== "" ? entry.baseUrl : draft.baseUrl,
    apiFormat: entry.apiFormat,
    authStyle: entry.authStyle,
    model: blank(draft.model) ? (entry.models[0] ?? null) : draft.model,
    isFullUrl: false,
  };
}

const trimmedOrNull = (text: string | null) => {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? null : trimmed;
};

// The `provider` argument of the save: name and base URL trimmed, model and notes trimmed or
// null, the rest as held (the key untrimmed).
export function saveArgument(draft: ModelProviderInput): ModelProviderInput {
  return {
    ...draft,
    name: draft.name.trim(),
    baseUrl: draft.baseUrl.trim(),
    model: trimmedOrNull(draft.model),
    notes: trimmedOrNull(draft.notes),
  };
}

export function canSave(draft: ModelProviderInput): boolean {
  return !blank(draft.name) && !blank(draft.baseUrl);
}

// The upstream address the proxy will call for this base URL and format.
export function effectiveEndpoint(baseUrl: string, apiFormat: string, isFullUrl: boolean): string {
  const root = baseUrl.trim().replace(/\/+$/, "");
  if (root === "") {
    return "—";
  }
  if (isFullUrl) {
    return root;
  }
  if (apiFormat === "openai_chat") {
    if (root.endsWith("/chat/completions")) {
      return root;
    }
    return root.endsWith("/v1") ? `${root}/chat/completions` : `${root}/v1/chat/completions`;
  }
  if (apiFormat === "openai_responses") {
    return `${root}/v1/responses`;
  }
  return `${root}/v1/messages`;
}

// The text shown for a failed model-list fetch, by the failure's text, in this order.
export function fetchErrorText(error: string, t: (key: TextKey) => string): string {
  if (error.includes("401") || error.includes("403")) {
    return t("mp.invalidKey");
  }
  if (error.includes("missing api key")) {
    return t("mp.fetchNeedKey");
  }
  return `${t("mp.fetchFailed")}: ${error}`;
}

// The owner line's name: General, else the agent's name, else its id.
export function ownerName(
  agentId: string,
  agents: readonly { id: string; name: string }[],
  t: (key: TextKey) => string,
): string {
  if (agentId === "") {
    return t("mp.ownerGeneral");
  }
  return agents.find((agent) => agent.id === agentId)?.name ?? agentId;
}
