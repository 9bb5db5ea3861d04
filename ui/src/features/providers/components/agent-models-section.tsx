import { ChevronDown, ChevronRight, LoaderCircle } from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button, ON_FILL_RING } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
import type { AgentEntryApi, AgentModels } from "@/lib/records";
import { useI18n } from "@/strings";

export interface AgentModelsSectionProps {
  agents: readonly AgentEntryApi[];
  models: Readonly<Record<string, AgentModels | null>>;
  open: boolean;
  onToggle: () => void;
  expanded: string | null;
  onExpand: (agentId: string | null) => void;
  updating: string | null;
  onSetDefault: (agentId: string, modelId: string | null, providerId: string | null) => void;
}

// The model shown for an agent: its stored default, else the one its CLI selects.
export function shownModel(reply: AgentModels | null | undefined): string | null {
  return reply?.preferredModelId || reply?.activeModelId || null;
}

// Per agent the model in effect, and the chips that make a model its default.
export function AgentModelsSection({
  agents,
  models,
  open,
  onToggle,
  expanded,
  onExpand,
  updating,
  onSetDefault,
}: AgentModelsSectionProps) {
  const { t } = useI18n();
  return (
    <div className="rounded-md border border-border p-2">
      <button
        type="button"
        aria-expanded={open}
        className="flex w-full items-center gap-1 text-xs font-medium [&_svg]:size-3.5"
        onClick={onToggle}
      >
        {open ? <ChevronDown /> : <ChevronRight />}
        {t("mp.agentModels")}
      </button>
      {open && (
        <div className="mt-2 flex flex-col gap-1.5">
          <p className="text-[10px] text-muted-foreground">{t("mp.agentModelsHint")}</p>
          {agents.length === 0 && (
            <p className="py-2 text-center text-[11px] text-muted-foreground">
              {t("mp.agentModelsEmpty")}
            </p>
          )}
          {agents.map((agent) => {
            const reply = models[agent.id] ?? null;
            const shown = shownModel(reply);
            const isOpen = expanded === agent.id;
            const hasModels = reply?.providers.some((p) => p.models.length > 0) ?? false;
            return (
              <div key={agent.id} className="rounded-md border border-border">
                <button
                  type="button"
                  aria-expanded={isOpen}
                  className="flex w-full min-w-0 items-center gap-1.5 px-2 py-1.5 text-left text-xs [&_svg]:size-3.5"
                  onClick={() => onExpand(isOpen ? null : agent.id)}
                >
                  {isOpen ? <ChevronDown /> : <ChevronRight />}
                  <span className="shrink-0 font-medium">{agent.name}</span>
                  {updating === agent.id && <LoaderCircle className="animate-spin" />}
                  {reply?.preferredModelId && !reply.preferredStillValid && (
                    <Badge variant="warning" className="shrink-0 px-1.5 py-0 text-[10px]">
                      {t("mp.agentModelInvalid")}
                    </Badge>
                  )}
                  <span className="ml-auto min-w-0 truncate font-mono text-[11px] text-muted-foreground">
                    {shown ?? "—"}
                  </span>
                  {shown !== null && (
                    <Badge
                      variant={reply?.preferredModelId ? "success" : "secondary"}
                      className="shrink-0 px-1.5 py-0 text-[10px]"
                    >
                      {t(reply?.preferredModelId ? "mp.agentPrefBadge" : "mp.agentFollowBadge")}
                    </Badge>
                  )}
                </button>
                {isOpen && (
                  <div className="flex flex-col gap-1.5 border-t border-border px-2 py-1.5">
                    {!reply || !hasModels ? (
                      <p className="text-center text-[11px] text-muted-foreground">
                        {t("mp.agentModelsEmpty")}
                      </p>
                    ) : (
                      reply.providers.map((provider) => (
                        <div key={provider.id} className="flex flex-col gap-1">
                          <span className="text-[10px] text-muted-foreground">{provider.name}</span>
                          <div className="flex flex-wrap gap-1">
                            {provider.models.map((model) => (
                              <button
                                key={model.id}
                                type="button"
                                title={model.id}
                                aria-pressed={model.isDefault}
                                onClick={() => onSetDefault(agent.id, model.id, provider.id)}
                                className={joinClasses(
                                  "rounded-full border px-2 py-0.5 text-[10px]",
                                  model.isDefault
                                    ? `border-primary bg-primary text-primary-foreground ${ON_FILL_RING}`
                                    : "border-border hover:bg-accent",
                                  !model.available && !model.isDefault && "opacity-50",
                                )}
                              >
                                {model.name}
                              </button>
                            ))}
                          </div>
                        </div>
                      ))
                    )}
                    {reply?.preferredModelId && (
                      <div className="flex justify-end">
                        <Button
                          variant="ghost"
                          size="sm"
                          disabled={updating === agent.id}
                          onClick={() => onSetDefault(agent.id, null, null)}
                        >
                          {t("mp.agentModelClear")}
                        </Button>
                      </div>
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
