import {
  Check,
  CircleArrowUp,
  Download,
  LoaderCircle,
  RefreshCw,
  type LucideIcon,
} from "lucide-react";
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { CARD_TITLE_CLASS, SectionCard } from "@/components/section-card";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { commands, listen } from "@/lib/bridge";
import { useCorePlatform } from "@/lib/core-platform";
import { joinClasses } from "@/lib/join-classes";
import type {
  AgentInstallInfo,
  EnvironmentStatus,
  InstallMethodStatus,
  NodeVersion,
} from "@/lib/records";
import { useI18n, type TextKey } from "@/strings";
import {
  envJobStore,
  logLineTone,
  NODE_MIN_MAJOR,
  preselectVersion,
  versionChipLabel,
  type EnvJobStore,
} from "../env-job-store";

const CHIP_COUNT = 6;

function Spinner() {
  return <LoaderCircle className="animate-spin" />;
}

// The icon of a job button, or the spinner while its task runs.
function JobIcon({ running, icon: Icon }: { running: boolean; icon: LucideIcon }) {
  return running ? <Spinner /> : <Icon />;
}

function methodTexts(method: InstallMethodStatus): {
  label: TextKey;
  description: TextKey;
  blocked: { key: TextKey; n?: number } | null;
} {
  const kind = method.id === "native" ? "Native" : method.id === "npm" ? "Npm" : "Pip";
  const blocked =
    method.blocked === "node"
      ? { key: "env.blockNode" as const }
      : method.blocked === "node-version"
        ? { key: "env.blockNodeVersion" as const, n: method.minNodeMajor ?? 0 }
        : method.blocked === "python"
          ? { key: "env.blockPython" as const }
          : null;
  return {
    label: `env.cliMethod${kind}` as TextKey,
    description: `env.cliMethod${kind}Desc` as TextKey,
    blocked,
  };
}

function StepBlock({
  title,
  hint,
  children,
}: {
  title: string;
  hint?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-2 border-t border-border pt-2.5">
      <div>
        <div className="text-[11px] font-medium">{title}</div>
        {hint && <div className="text-[10px] text-muted-foreground">{hint}</div>}
      </div>
      {children}
    </div>
  );
}

export interface EnvironmentPanelProps {
  // The page-wide store; tests hand in their own.
  store?: EnvJobStore;
}

// The environment section: what the core found, and the NVM, Node and agent CLI jobs with their
// install log. Jobs, log and the two slow reads live in the page-wide store, so leaving the
// section keeps them.
export function EnvironmentPanel({ store = envJobStore }: EnvironmentPanelProps) {
  const { t } = useI18n();
  useSyncExternalStore(store.subscribe, store.getVersion);
  const [status, setStatus] = useState<EnvironmentStatus | null>(store.statusCache);
  const [checking, setChecking] = useState(store.statusCache === null);
  const [versions, setVersions] = useState<NodeVersion[] | null>(store.versionCache);
  const [selected, setSelected] = useState<string>(() =>
    store.versionCache ? preselectVersion(store.versionCache) : "custom",
  );
  const [custom, setCustom] = useState("");
  const [logOpen, setLogOpen] = useState(false);
  const logBox = useRef<HTMLDivElement | null>(null);
  const busy = store.isBusy();

  // The checking flag is set by the caller (at mount it starts set).
  const readStatus = useCallback(
    () =>
      commands.checkEnvironment().then(
        (result) => {
          store.keepStatus(result);
          setStatus(result);
          setChecking(false);
        },
        () => {
          setStatus(null);
          setChecking(false);
        },
      ),
    [store],
  );

  const check = useCallback(() => {
    setChecking(true);
    return readStatus();
  }, [readStatus]);

  useEffect(() => {
    if (store.statusCache === null) {
      void readStatus();
    }
    if (store.versionCache === null) {
      commands.getNodeVersions().then(
        (rows) => {
          store.keepVersions(rows);
          setVersions(rows);
          setSelected(preselectVersion(rows));
        },
        () => {
          setVersions([]);
          setSelected("custom");
        },
      );
    }
  }, [store, readStatus]);

  useEffect(() => {
    const drops: Promise<() => void>[] = [
      listen("env-setup-log", ({ payload }) => {
        if (payload?.task && payload.line) {
          store.addLine(`[${payload.task}] ${payload.line}`);
        }
      }),
      listen("env-setup-done", ({ payload }) => {
        if (payload?.task) {
          store.setRunning(payload.task, false);
          setLogOpen(true);
        }
      }),
    ];
    return () => {
      for (const drop of drops) {
        void drop.then((unlisten) => unlisten());
      }
    };
  }, [store]);

  const lineCount = store.log.length;
  useEffect(() => {
    if (logOpen && logBox.current) {
      logBox.current.scrollTop = logBox.current.scrollHeight;
    }
  }, [logOpen, lineCount]);

  const runJob = (task: string, start: () => Promise<unknown>, after?: () => Promise<unknown>) => {
    if (store.isRunning(task)) {
      return;
    }
    setLogOpen(true);
    void store.run(task, start, async () => {
      await check();
      await after?.();
    });
  };

  const installNvm = () =>
    runJob(
      "nvm",
      () => commands.installNvm(),
      () =>
        commands.getNodeVersions().then(
          (rows) => {
            store.keepVersions(rows);
            setVersions(rows);
          },
          () => undefined,
        ),
    );

  const installNode = () => {
    const version = selected === "custom" ? custom.trim() : selected;
    if (version) {
      runJob("node", () => commands.installNode(version));
    }
  };

  const platform = useCorePlatform();
  const nvmMissing = status !== null && !status.nvm.installed;
  const customBlank = selected === "custom" && custom.trim() === "";

  return (
    <SectionCard>
      <div className="mb-2 flex items-center justify-between">
        <h3 className={CARD_TITLE_CLASS}>{t("env.title")}</h3>
        <Button
          variant="ghost"
          size="sm"
          className="h-6 px-2 text-[11px] [&_svg]:size-3"
          disabled={checking || busy}
          onClick={() => void check()}
        >
          {checking ? <Spinner /> : <RefreshCw />}
          {t(checking ? "env.checking" : "env.refresh")}
        </Button>
      </div>

      <dl className="grid grid-cols-[84px_minmax(0,1fr)] items-center gap-y-1.5 text-xs">
        <dt className="text-muted-foreground">{t("env.node")}</dt>
        <dd className="flex min-w-0 items-center gap-1.5" data-testid="env-node">
          {status?.node.installed ? (
            <>
              <span className="truncate font-mono select-text">{status.node.version}</span>
              {status.node.source === "nvm" && (
                <span className="text-[9px] text-muted-foreground">({t("env.nodeSourceNvm")})</span>
              )}
              <Badge
                variant={status.node.compatible ? "success" : "warning"}
                className="px-1.5 py-0 text-[10px]"
              >
                {t(status.node.compatible ? "env.nodeCompatible" : "env.nodeTooOld")}
              </Badge>
            </>
          ) : (
            <Badge variant="warning" className="px-1.5 py-0 text-[10px]">
              {t("env.notInstalled")}
            </Badge>
          )}
        </dd>
        {(["npm", "nvm", "python"] as const).map((tool) => (
          <ToolRow
            key={tool}
            label={t(`env.${tool}`)}
            testId={`env-${tool}`}
            version={status?.[tool].installed ? (status[tool].version ?? "") : null}
            missing={t("env.notInstalled")}
          />
        ))}
      </dl>

      {status && !status.node.installed && (
        <NodeHint text={t("env.nodeMinHint", { n: NODE_MIN_MAJOR })} />
      )}
      {status?.node.installed && !status.node.compatible && status.node.version && (
        <NodeHint
          text={t("env.nodeOldHint", { n: NODE_MIN_MAJOR, version: status.node.version })}
        />
      )}

      <div className="mt-3 flex flex-col gap-3">
        {nvmMissing && (
          <StepBlock
            title={t("env.nvmSection")}
            hint={t(platform?.windows ? "env.nvmHint" : "env.nvmHintPlain")}
          >
            <div>
              <Button variant="outline" size="sm" disabled={busy} onClick={installNvm}>
                <JobIcon running={store.isRunning("nvm")} icon={Download} />
                {t(store.isRunning("nvm") ? "env.installing" : "env.installNvm")}
              </Button>
            </div>
          </StepBlock>
        )}

        <StepBlock title={t("env.nodeSection")}>
          <div className="flex flex-wrap gap-1.5">
            {(versions ?? []).slice(0, CHIP_COUNT).map((row) => (
              <VersionChip
                key={row.version}
                selected={selected === row.version}
                mono
                title={row.ltsName ? `${t("env.versionLts")} · ${row.ltsName}` : row.version}
                onClick={() => setSelected(row.version)}
              >
                {versionChipLabel(row)}
              </VersionChip>
            ))}
            <VersionChip selected={selected === "custom"} onClick={() => setSelected("custom")}>
              {t("env.versionCustom")}
            </VersionChip>
          </div>
          {selected === "custom" && (
            <input
              className="h-7 w-full rounded-md border border-input-border bg-input-field px-2 font-mono text-xs select-text"
              placeholder={t("env.versionCustomPlaceholder")}
              aria-label={t("env.versionCustom")}
              value={custom}
              onChange={(event) => setCustom(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && custom.trim() && !busy) {
                  installNode();
                }
              }}
            />
          )}
          <div>
            <Button
              size="sm"
              disabled={busy || nvmMissing || customBlank}
              title={nvmMissing ? t("env.nvmSection") : undefined}
              onClick={installNode}
            >
              <JobIcon running={store.isRunning("node")} icon={Download} />
              {t(store.isRunning("node") ? "env.installing" : "env.installNode")}
            </Button>
          </div>
        </StepBlock>

        {status && (
          <StepBlock title={t("env.cliSection")} hint={t("env.cliHint")}>
            {status.agents.map((agent) => (
              <AgentBlock
                key={agent.id}
                agent={agent}
                busy={busy}
                installing={store.isRunning(`cli:${agent.id}`)}
                updating={store.isRunning(`cli-upd:${agent.id}`)}
                onInstall={(method) =>
                  runJob(`cli:${agent.id}`, () => commands.installAgentCli(agent.id, method.id))
                }
                onUpdate={() =>
                  runJob(`cli-upd:${agent.id}`, () => commands.updateAgentCli(agent.id))
                }
              />
            ))}
          </StepBlock>
        )}

        {store.log.length > 0 && (
          <div className="flex flex-col gap-1.5">
            <button
              type="button"
              aria-expanded={logOpen}
              className="flex w-full items-center justify-between text-[11px] font-medium"
              onClick={() => setLogOpen((open) => !open)}
            >
              <span>{t("env.log")}</span>
              <span className="font-mono">{logOpen ? "−" : "+"}</span>
            </button>
            {logOpen && (
              <div
                ref={logBox}
                data-testid="env-log"
                className="panel-scroll max-h-[160px] overflow-y-auto rounded-md border border-border bg-background p-2 font-mono text-[9px] leading-4 text-muted-foreground select-text"
              >
                {store.log.map((line, index) => {
                  const tone = logLineTone(line);
                  return (
                    <div
                      key={index}
                      className={joinClasses(
                        "break-all whitespace-pre-wrap",
                        tone === "success" && "text-success",
                        tone === "failure" && "text-destructive",
                      )}
                    >
                      {line}
                    </div>
                  );
                })}
              </div>
            )}
          </div>
        )}
      </div>
    </SectionCard>
  );
}

function ToolRow({
  label,
  testId,
  version,
  missing,
}: {
  label: string;
  testId: string;
  version: string | null;
  missing: string;
}) {
  return (
    <>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="min-w-0 truncate" data-testid={testId}>
        {version !== null ? (
          <span className="font-mono select-text">{version}</span>
        ) : (
          <span className="text-muted-foreground">{missing}</span>
        )}
      </dd>
    </>
  );
}

function NodeHint({ text }: { text: string }) {
  return (
    <p className="mt-2 rounded-md border border-warning/20 bg-warning/10 px-2 py-1.5 text-[11px] text-warning">
      {text}
    </p>
  );
}

function VersionChip({
  selected,
  mono,
  title,
  onClick,
  children,
}: {
  selected: boolean;
  mono?: boolean;
  title?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-pressed={selected}
      onClick={onClick}
      className={joinClasses(
        "rounded-full border px-2 py-0.5 text-[10px]",
        mono && "font-mono",
        selected
          ? "border-primary bg-primary/10 font-medium text-foreground"
          : "border-border text-muted-foreground hover:bg-accent",
      )}
    >
      {children}
    </button>
  );
}

function AgentBlock({
  agent,
  busy,
  installing,
  updating,
  onInstall,
  onUpdate,
}: {
  agent: AgentInstallInfo;
  busy: boolean;
  installing: boolean;
  updating: boolean;
  onInstall: (method: InstallMethodStatus) => void;
  onUpdate: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="rounded-md border border-border p-2" data-testid={`env-agent-${agent.id}`}>
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate text-xs font-medium">{agent.name}</span>
        {agent.installed && (
          <>
            <span className="flex items-center gap-1 text-[11px] text-success [&_svg]:size-3">
              <Check />
              {t("env.installed")}
              {agent.version && (
                <span className="font-mono text-muted-foreground select-text">{agent.version}</span>
              )}
            </span>
            <Button
              variant="ghost"
              size="sm"
              className="h-6 px-2 text-[11px] [&_svg]:size-3"
              title={t("env.updateTitle")}
              disabled={busy}
              onClick={onUpdate}
            >
              <JobIcon running={updating} icon={CircleArrowUp} />
              {t(updating ? "env.installing" : "env.update")}
            </Button>
          </>
        )}
      </div>
      {!agent.installed && (
        <div className="mt-1.5 flex flex-col gap-1.5">
          {agent.methods.map((method) => {
            const texts = methodTexts(method);
            const blocked = texts.blocked
              ? t(
                  texts.blocked.key,
                  texts.blocked.n === undefined ? undefined : { n: texts.blocked.n },
                )
              : null;
            return (
              <div key={method.id} className="flex items-center gap-2">
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-1 text-[11px]">
                    <span className="truncate">{t(texts.label)}</span>
                    {method.recommended && (
                      <span className="rounded-full bg-primary/10 px-1 text-[9px] text-primary">
                        ★
                      </span>
                    )}
                  </div>
                  <div className="truncate text-[9px] text-muted-foreground">
                    {blocked ?? t(texts.description)}
                  </div>
                </div>
                <Button
                  variant="outline"
                  size="sm"
                  className="h-6 px-2 text-[11px] [&_svg]:size-3"
                  title={blocked ?? method.display}
                  disabled={busy || blocked !== null}
                  onClick={() => onInstall(method)}
                >
                  <JobIcon running={installing} icon={Download} />
                  {t(installing ? "env.installing" : "env.cliInstall")}
                </Button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
