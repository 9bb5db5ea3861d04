import { LoaderCircle, Plus } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { CARD_TITLE_CLASS, SectionCard } from "@/components/section-card";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { commands } from "@/lib/bridge";
import type {
  AgentEntryApi,
  AgentModels,
  ModelProviderInput,
  ProviderCatalogEntry,
  ProviderStateResponse,
} from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";
import { AGENT_EDITOR_SECTIONS, type AgentEditors } from "../agent-editors";
import { newDraft, saveArgument } from "../provider-rules";
import { AgentModelsSection } from "./agent-models-section";
import { OwnerTabs } from "./owner-tabs";
import { ProxyCard } from "./proxy-card";
import { ProxyProviderForm } from "./proxy-provider-form";
import { SavedProviders } from "./saved-providers";

export const MODEL_TAB_KEY = "quilltap.modelTab";

function readTab(): string {
  try {
    return window.localStorage.getItem(MODEL_TAB_KEY) ?? "";
  } catch {
    return "";
  }
}

function writeTab(id: string): void {
  try {
    window.localStorage.setItem(MODEL_TAB_KEY, id);
  } catch {
    // Only the memory of the tab is lost.
  }
}

const NO_EDITORS: AgentEditors = {};

export interface ModelProvidersPanelProps {
  // The agents' provider-file editors hosted under their tabs.
  editors?: AgentEditors;
}

// The models section: the forwarding proxy, the proxy providers of the active tab with the form
// that adds or edits one, each agent's own provider file and each agent's default model. Everything is read once when the panel is
// built; nothing polls.
export function ModelProvidersPanel({ editors = NO_EDITORS }: ModelProvidersPanelProps) {
  const { t } = useI18n();
  const [snapshot, setSnapshot] = useState<ProviderStateResponse | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [portText, setPortText] = useState("");
  const [draft, setDraft] = useState<ModelProviderInput | null>(null);
  const [catalog, setCatalog] = useState<ProviderCatalogEntry[]>([]);
  const [storedTab, setStoredTab] = useState(readTab);
  const [agentsLoaded, setAgentsLoaded] = useState(false);
  const [agents, setAgents] = useState<AgentEntryApi[]>([]);
  const [agentModels, setAgentModels] = useState<Record<string, AgentModels | null>>({});
  const [modelsOpen, setModelsOpen] = useState(false);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [updating, setUpdating] = useState<string | null>(null);

  const readModels = useCallback(async (agentId: string) => {
    let reply: AgentModels | null = null;
    try {
      reply = await commands.getAgentModels(agentId);
    } catch {
      reply = null;
    }
    setAgentModels((all) => ({ ...all, [agentId]: reply }));
  }, []);

  useEffect(() => {
    let live = true;
    commands.getModelProviders().then(
      (reply) => {
        if (live) {
          setSnapshot(reply);
          setPortText(String(reply.proxyPort));
          setLoading(false);
        }
      },
      (failure: unknown) => {
        if (live) {
          setError(String(failure));
          setLoading(false);
        }
      },
    );
    commands.getProviderCatalog().then(
      (reply) => live && setCatalog(reply),
      () => undefined,
    );
    commands
      .getAgents()
      .catch(() => [] as AgentEntryApi[])
      .then((list) => {
        if (!live) {
          return;
        }
        setAgents(list);
        setAgentsLoaded(true);
        for (const agent of list) {
          void readModels(agent.id);
        }
      });
    return () => {
      live = false;
    };
  }, [readModels]);

  // A remembered tab whose agent is not listed falls back to General once the list is in;
  // storage keeps the old value until a tab is clicked.
  const activeTab =
    agentsLoaded && storedTab !== "" && !agents.some((agent) => agent.id === storedTab)
      ? ""
      : storedTab;

  const selectTab = (id: string) => {
    setStoredTab(id);
    writeTab(id);
  };

  const guarded = async (action: () => Promise<ProviderStateResponse>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    let ok = false;
    try {
      setSnapshot(await action());
      ok = true;
    } catch (failure) {
      setError(String(failure));
    }
    setBusy(false);
    return ok;
  };

  const setDefault = async (agentId: string, modelId: string | null, providerId: string | null) => {
    setUpdating(agentId);
    try {
      await commands.setDefaultModel(agentId, modelId, providerId);
      await readModels(agentId);
    } catch (failure) {
      setError(String(failure));
    }
    setUpdating(null);
  };

  const tabs = [
    { id: "", name: t("mp.tabGeneral") },
    ...agents.map((agent) => ({ id: agent.id, name: agent.name })),
  ];

  return (
    <SectionCard className="flex flex-col gap-2.5">
      <div className="flex items-center justify-between">
        <h3 className={CARD_TITLE_CLASS}>{t("mp.title")}</h3>
        {draft === null && (
          <Button
            variant="ghost"
            size="sm"
            disabled={busy}
            onClick={() => setDraft(newDraft(activeTab))}
          >
            <Plus />
            {t("mp.add")}
          </Button>
        )}
      </div>
      <p className="text-[11px] text-muted-foreground">{t("mp.hint")}</p>
      <ProxyCard
        snapshot={snapshot}
        loading={loading}
        busy={busy}
        portText={portText}
        onPortTextChange={setPortText}
        onSetProxy={(enabled, port) => void guarded(() => commands.setModelProxy(enabled, port))}
        onSetFailover={(enabled) => void guarded(() => commands.setModelFailover(enabled))}
      />
      <OwnerTabs tabs={tabs} activeId={activeTab} onSelect={selectTab} />
      {draft !== null ? (
        <ProxyProviderForm
          draft={draft}
          onDraftChange={setDraft}
          catalog={catalog}
          agents={agents}
          busy={busy}
          error={error}
          onSave={(provider) => guarded(() => commands.saveModelProvider(saveArgument(provider)))}
          onClose={() => setDraft(null)}
        />
      ) : loading ? (
        <div className="flex justify-center py-3 text-muted-foreground [&_svg]:size-4">
          <LoaderCircle className="animate-spin" />
        </div>
      ) : (
        <SavedProviders
          providers={snapshot?.providers ?? []}
          ownerId={activeTab}
          busy={busy}
          onEdit={setDraft}
          onDelete={(id) => void guarded(() => commands.deleteModelProvider(id))}
        />
      )}
      {AGENT_EDITOR_SECTIONS.map(({ agentId, title, file }) => {
        // Every editor stays mounted while the panel lives, so its state survives tab switches;
        // only the active tab's section is shown.
        const Editor = editors[agentId];
        const active = activeTab === agentId;
        if (!active && !Editor) {
          return null;
        }
        return (
          <div
            key={agentId}
            hidden={!active}
            className="flex flex-col gap-2 rounded-md border border-primary/15 bg-primary/[0.03] p-2"
            data-testid={`agent-editor-${agentId}`}
          >
            <div className="flex items-center gap-2">
              <span className="text-xs font-medium">{t(title as TextKey)}</span>
              <Badge variant="secondary" className="px-1.5 py-0 font-mono text-[10px]">
                {file}
              </Badge>
            </div>
            {Editor && (
              <Editor
                catalog={catalog}
                active={active}
                onChanged={() => void readModels(agentId)}
              />
            )}
          </div>
        );
      })}
      <AgentModelsSection
        agents={agents}
        models={agentModels}
        open={modelsOpen}
        onToggle={() => setModelsOpen((open) => !open)}
        expanded={expanded}
        onExpand={setExpanded}
        updating={updating}
        onSetDefault={(agentId, modelId, providerId) =>
          void setDefault(agentId, modelId, providerId)
        }
      />
      {error !== null && draft === null && (
        <p role="alert" className="text-[11px] break-all text-destructive">
          {error}
        </p>
      )}
    </SectionCard>
  );
}
