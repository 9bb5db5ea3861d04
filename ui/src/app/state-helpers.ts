// The main view state's shapes and the pure rules it derives with: the model key and options,
// the recent folders, and whether a re-read brought anything new. No function here keeps state
// or calls the bridge.
import type * as R from "@/lib/records";

export type SettingsSection = "general" | "machine" | "environment" | "models" | "pairing";

export interface StreamingPreview {
  conversationId: string;
  commandId: string;
  text: string;
}

export interface ChatMessage {
  id: string;
  role: string;
  text: string;
  createdAtMs?: number;
}

export interface ModelOption {
  key: string;
  modelId: string;
  modelName: string;
  providerId: string;
  providerName: string;
}

export interface Keyed<T> {
  agentId: string;
  value: T | null;
}

// undefined: not chosen; null: cleared (no folder); text: a folder.
export type FolderChoice = string | null | undefined;

export function splitModelKey(key: string): { providerId: string | null; modelId: string | null } {
  if (key === "") {
    return { providerId: null, modelId: null };
  }
  const at = key.indexOf("::");
  if (at < 0) {
    return { providerId: null, modelId: key };
  }
  return { providerId: key.slice(0, at), modelId: key.slice(at + 2) };
}

export function modelOptions(models: R.AgentModels | null): ModelOption[] {
  const options: ModelOption[] = [];
  for (const provider of models?.providers ?? []) {
    for (const model of provider.models) {
      options.push({
        key: `${provider.id}::${model.id}`,
        modelId: model.id,
        modelName: model.name,
        providerId: provider.id,
        providerName: provider.name,
      });
    }
  }
  return options;
}

export function selectedModelKey(
  options: ModelOption[],
  open: R.Conversation | null,
  models: R.AgentModels | null,
): string {
  const wantedModel =
    open?.modelOverride || models?.preferredModelId || models?.activeModelId || "";
  const wantedProvider = open?.modelOverride
    ? open.modelProviderOverride
    : (models?.preferredProviderId ?? null);
  const match = options.find(
    (o) => o.modelId === wantedModel && (!wantedProvider || o.providerId === wantedProvider),
  );
  return match?.key ?? "";
}

export function recentFolders(list: R.ConversationSummary[]): string[] {
  const seen = new Set<string>();
  for (const c of list) {
    if (c.workdirOverride && !seen.has(c.workdirOverride)) {
      seen.add(c.workdirOverride);
    }
  }
  return [...seen];
}

// A re-read that brings nothing new keeps the record the page already holds, so nothing that
// depends on it draws again.
export function sameJson<T>(held: T, fresh: T): T {
  return held !== null && JSON.stringify(held) === JSON.stringify(fresh) ? held : fresh;
}

export function sameConversation(held: R.Conversation | null, fresh: R.Conversation): boolean {
  if (!held) {
    return false;
  }
  for (const key of Object.keys(fresh) as (keyof R.Conversation)[]) {
    if (key !== "messages" && !Object.is(held[key], fresh[key])) {
      return false;
    }
  }
  return (
    held.messages.length === fresh.messages.length &&
    held.messages.every((m, i) => {
      const other = fresh.messages[i];
      return (
        other !== undefined && m.id === other.id && m.text === other.text && m.role === other.role
      );
    })
  );
}

// The terminal's scrollback may be capped, so its length can stay put while lines change; the
// ids at both ends (they keep counting) and the ends' texts tell.
export function sameTerminals(held: R.AgentTerminal[], fresh: R.AgentTerminal[]): boolean {
  return (
    held.length === fresh.length &&
    held.every((t, i) => {
      const other = fresh[i];
      if (
        !other ||
        t.agentId !== other.agentId ||
        t.agentName !== other.agentName ||
        t.status !== other.status ||
        t.outputLines.length !== other.outputLines.length
      ) {
        return false;
      }
      const ends = [0, t.outputLines.length - 1];
      return ends.every((at) => {
        const a = t.outputLines[at];
        const b = other.outputLines[at];
        return a === b || (a?.id === b?.id && a?.text === b?.text && a?.type === b?.type);
      });
    })
  );
}

// Whether a conversation record holds the reply (or error) of the command `commandId`.
export function holdsReply(record: R.Conversation, commandId: string): boolean {
  return record.messages.some(
    (m) => m.commandId === commandId && (m.role === "assistant" || m.role === "error"),
  );
}

// The preview is dropped once the open conversation holds the command's reply.
export function previewAfterRead(
  preview: StreamingPreview | null,
  record: R.Conversation,
): StreamingPreview | null {
  if (!preview) {
    return preview;
  }
  return holdsReply(record, preview.commandId) ? null : preview;
}
