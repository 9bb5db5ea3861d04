// The proxy providers the active tab owns, as the provider store holds them: name, format, URL,
// model and whether a key is set, each with an edit and a two-click delete.
import { Pencil } from "lucide-react";
import { useState } from "react";
import { Badge } from "@/components/ui/badge";
import type { ModelProviderInput, ModelProviderSummary } from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";
import { DeleteButton, IconButton, KeyBadge, ListUrl } from "../editors/parts";

export interface SavedProvidersProps {
  providers: readonly ModelProviderSummary[];
  ownerId: string;
  busy: boolean;
  onEdit: (draft: ModelProviderInput) => void;
  onDelete: (id: string) => void;
}

// The form's draft for a saved provider. The key field starts empty: the store keeps the saved
// key when a save leaves it so.
export function editDraft(saved: ModelProviderSummary): ModelProviderInput {
  return {
    id: saved.id,
    name: saved.name,
    baseUrl: saved.baseUrl,
    apiKey: "",
    hasKey: saved.hasKey,
    apiFormat: saved.apiFormat,
    authStyle: saved.authStyle,
    isFullUrl: saved.isFullUrl,
    model: saved.model,
    notes: saved.notes,
    createdAtMs: saved.createdAtMs,
    sortIndex: saved.sortIndex,
    agentId: saved.agentId,
  };
}

const FORMATS = ["anthropic", "openai_chat", "openai_responses"];

export function SavedProviders({
  providers,
  ownerId,
  busy,
  onEdit,
  onDelete,
}: SavedProvidersProps) {
  const { t } = useI18n();
  const [armed, setArmed] = useState<string | null>(null);
  const owned = providers.filter((p) => p.agentId === ownerId);
  if (owned.length === 0) {
    return null;
  }
  return (
    <ul className="flex flex-col gap-1.5" data-testid="saved-providers">
      {owned.map((p) => (
        <li
          key={p.id}
          className="flex flex-col gap-1 rounded-md border border-border px-2 py-1.5"
          data-testid="saved-provider"
        >
          <div className="flex min-w-0 items-center gap-1.5">
            <span className="min-w-0 truncate text-xs font-medium">{p.name}</span>
            <Badge
              variant="secondary"
              className="shrink-0 px-1.5 py-0 text-[10px] whitespace-nowrap"
            >
              {FORMATS.includes(p.apiFormat)
                ? t(`mp.format.${p.apiFormat}` as TextKey)
                : p.apiFormat}
            </Badge>
            <KeyBadge apiKey={p.hasKey ? "set" : ""} />
            <div className="ml-auto flex shrink-0 items-center gap-0.5">
              <IconButton
                title={t("mp.edit")}
                disabled={busy}
                onClick={() => {
                  setArmed(null);
                  onEdit(editDraft(p));
                }}
              >
                <Pencil className="size-3.5" />
              </IconButton>
              <DeleteButton
                armed={armed === p.id}
                disabled={busy}
                onClick={() => {
                  if (armed === p.id) {
                    setArmed(null);
                    onDelete(p.id);
                  } else {
                    setArmed(p.id);
                  }
                }}
              />
            </div>
          </div>
          <div className="flex min-w-0 items-center gap-1.5">
            <ListUrl url={p.baseUrl} />
            <span
              className="ml-auto min-w-0 shrink truncate font-mono text-[11px] text-muted-foreground"
              title={p.model ?? undefined}
            >
              {p.model || "—"}
            </span>
          </div>
        </li>
      ))}
    </ul>
  );
}
