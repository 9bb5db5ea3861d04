// The first-run guide: welcome, environment check, Node.js, agents, models and pairing. It
// installs nothing; it reads the machine's state, switches the NVM default on request and sends
// the user to outside pages or to the settings dialog for the rest.
import { Check, Circle, CircleCheck, Copy, ExternalLink, Loader2 } from "lucide-react";
import { useRef, type ReactNode, type RefObject } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { useModalFocus } from "@/components/ui/use-modal-focus";
import { QrCode } from "@/components/qr-code";
import { useCorePlatform } from "@/lib/core-platform";
import { joinClasses } from "@/lib/join-classes";
import type { EnvironmentStatus, InstalledNode, PairingInfo } from "@/lib/records";
import { useI18n } from "@/strings";
import { useSetupWizard, type WizardInputs, type WizardModel } from "../use-setup-wizard";
import {
  AGENT_DOCS,
  checkRows,
  installCommand,
  installedAgents,
  nodeOldHint,
  nodeUsable,
  NODE_DOWNLOAD_URL,
  NVM_GUIDE_URL,
  ROW_BADGE,
  setupReadiness,
  WELCOME_MARK,
} from "../wizard-rules";

export interface SetupWizardProps extends WizardInputs {
  // Given the wizard's own element, for focus that comes back to it.
  surface?: RefObject<HTMLDivElement | null>;
  // Where focus goes when the wizard closes and the control focused before it is gone.
  returnFocus?: () => HTMLElement | null;
}

const noFallback = () => null;

type T = ReturnType<typeof useI18n>["t"];

function Spinner({ className }: { className?: string }) {
  return <Loader2 className={joinClasses("size-4 animate-spin", className)} aria-hidden />;
}

// A step's column: heading, body, and the button row with Skip for Now at the right end.
function StepFrame({
  title,
  subtitle,
  buttons,
  onSkip,
  children,
}: {
  title: string;
  subtitle: string | null;
  buttons: ReactNode;
  onSkip: () => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <section className="flex w-full max-w-[560px] flex-col gap-4" aria-label={title}>
      <header className="flex flex-col gap-0.5">
        <h2 className="text-lg font-semibold">{title}</h2>
        {subtitle !== null && <p className="text-xs text-muted-foreground">{subtitle}</p>}
      </header>
      {children}
      <div className="flex flex-wrap items-center gap-2">
        {buttons}
        <Button variant="ghost" className="ml-auto" onClick={onSkip}>
          {t("swSkipForNow")}
        </Button>
      </div>
    </section>
  );
}

function CheckAgain({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  return (
    <Button variant="outline" disabled={wizard.checking} onClick={wizard.actions.checkAgain}>
      {t("swCheckAgain")}
    </Button>
  );
}

const checkingSubtitle = (wizard: WizardModel, t: T) => (wizard.checking ? t("swChecking") : null);

function Welcome({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  return (
    <section
      className="flex w-full max-w-[320px] flex-col items-center gap-3 text-center"
      aria-label={t("swWelcomeTitle")}
    >
      <div className="text-5xl" aria-hidden>
        {WELCOME_MARK}
      </div>
      <h2 className="text-xl font-semibold">{t("swWelcomeTitle")}</h2>
      <p className="text-xs text-muted-foreground">{t("swWelcomeSubtitle")}</p>
      <Button className="mt-2 w-full" onClick={wizard.actions.getStarted}>
        {t("swGetStarted")}
      </Button>
      <Button variant="ghost" className="w-full" onClick={wizard.actions.skip}>
        {t("swSkipForNow")}
      </Button>
    </section>
  );
}

function EnvironmentCheck({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  const platform = useCorePlatform();
  const rows = checkRows(
    wizard.status,
    wizard.service,
    platform?.label ?? "",
    t("swServiceReadyDetail"),
    (n, total) => t("swAgentsSummary", { n, total }),
  );
  const readiness = setupReadiness(wizard.status);
  return (
    <StepFrame
      title={t("swStepCheck")}
      subtitle={checkingSubtitle(wizard, t)}
      onSkip={wizard.actions.skip}
      buttons={
        <>
          <Button
            disabled={wizard.status === null}
            onClick={() => wizard.actions.goTo(readiness === "needNode" ? "node" : "agents")}
          >
            {t("swContinue")}
          </Button>
          <CheckAgain wizard={wizard} />
        </>
      }
    >
      <ul className="divide-y divide-border rounded-lg border border-border bg-card">
        {rows.map((row) => {
          const badge = ROW_BADGE[row.status];
          return (
            <li key={row.label} className="flex flex-col gap-0.5 px-3 py-2" data-row={row.label}>
              <div className="flex items-center gap-2">
                <span className="min-w-0 flex-1 truncate text-sm">{t(row.label)}</span>
                {row.value !== null && (
                  <span className="truncate font-mono text-xs text-muted-foreground">
                    {row.value}
                  </span>
                )}
                <Badge variant={badge.variant} className="shrink-0">
                  {t(badge.text)}
                </Badge>
              </div>
              {row.hint !== null && (
                <p className="text-xs text-muted-foreground">{t(row.hint.key, row.hint.vars)}</p>
              )}
            </li>
          );
        })}
      </ul>
    </StepFrame>
  );
}

function NodeStatusCard({ status }: { status: EnvironmentStatus | null }) {
  const { t } = useI18n();
  const line = `${t("swRowNode")} ${status?.node.version ? `v${status.node.version}` : ""}`;
  if (nodeUsable(status)) {
    return (
      <div className="flex items-start gap-2 rounded-lg border border-success/25 bg-success/8 p-3">
        <CircleCheck className="mt-0.5 size-4 shrink-0 text-success" aria-hidden />
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <div className="flex items-center gap-2">
            <span className="text-sm font-medium">{line.trimEnd()}</span>
            <Badge variant="success">{t("swStatusReady")}</Badge>
          </div>
          <p className="text-xs text-muted-foreground">{t("swReadySubtitle")}</p>
        </div>
      </div>
    );
  }
  const old = status !== null && status.node.installed;
  return (
    <div className="flex items-start gap-2 rounded-lg border border-warning/25 bg-warning/8 p-3">
      <Circle className="mt-0.5 size-4 shrink-0 text-warning" aria-hidden />
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span className="text-sm font-medium">{old ? line.trimEnd() : t("swRowNode")}</span>
        <p className="text-xs text-muted-foreground">
          {old ? t(nodeOldHint(status).key, nodeOldHint(status).vars) : t("swWhyNodeMissing")}
        </p>
      </div>
    </div>
  );
}

function NodeRow({ node, wizard }: { node: InstalledNode; wizard: WizardModel }) {
  const { t } = useI18n();
  let action: ReactNode = null;
  if (wizard.switching === node.version) {
    action = (
      <span className="flex items-center gap-1 text-xs text-muted-foreground">
        <Spinner className="size-3.5" />
        {t("swSwitching")}
      </span>
    );
  } else if (node.source === "nvm" && !node.isDefault) {
    action = (
      <Button
        variant="outline"
        size="sm"
        disabled={wizard.switching !== null}
        onClick={() => void wizard.actions.switchNode(node.version)}
      >
        {t("swNodeUse")}
      </Button>
    );
  } else if (node.isDefault) {
    action = <span className="text-xs text-muted-foreground">{t("swNodeInUse")}</span>;
  }
  return (
    <li className="flex items-center gap-2 px-3 py-2">
      <span className={joinClasses("font-mono text-sm", node.isActive && "text-primary")}>
        v{node.version}
      </span>
      {node.isDefault && <Badge variant="secondary">{t("swNodeDefaultBadge")}</Badge>}
      {node.isActive && <Badge variant="success">{t("swNodeActiveBadge")}</Badge>}
      {!node.compatible && <Badge variant="warning">{t("swStatusNeedsSetup")}</Badge>}
      <span className="ml-auto text-[10px] text-muted-foreground">
        {node.source === "nvm" ? "nvm" : t("swSourceSystem")}
      </span>
      {action}
    </li>
  );
}

function NodeStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  const { status, nodes } = wizard;
  const platform = useCorePlatform();
  const oldNode = status !== null && status.node.installed && !status.node.compatible;
  const canSwitch = nodes.some((n) => n.compatible && n.source === "nvm" && !n.isDefault);
  return (
    <StepFrame
      title={t(oldNode ? "swNodeUpdateTitle" : "swNodeStepTitle")}
      subtitle={checkingSubtitle(wizard, t)}
      onSkip={wizard.actions.skip}
      buttons={
        <>
          <Button
            disabled={!nodeUsable(status) || wizard.checking}
            onClick={() => wizard.actions.goTo("agents")}
          >
            {t("swContinue")}
          </Button>
          <Button variant="outline" onClick={() => wizard.actions.goTo("check")}>
            {t("swBack")}
          </Button>
          <CheckAgain wizard={wizard} />
        </>
      }
    >
      <NodeStatusCard status={status} />
      {nodes.length > 0 && (
        <div className="flex flex-col gap-2">
          {canSwitch && <p className="text-xs">{t("swNodeSwitchIntro")}</p>}
          <h3 className="text-xs font-semibold text-muted-foreground">
            {t("swNodeVersionsTitle")}
          </h3>
          <ul className="divide-y divide-border rounded-lg border border-border bg-card">
            {nodes.map((node) => (
              <NodeRow key={`${node.source}-${node.path}`} node={node} wizard={wizard} />
            ))}
          </ul>
          <p className="text-xs text-muted-foreground">{t("swSwitchHint")}</p>
          {wizard.switchFailed && <p className="text-xs text-destructive">{t("swSwitchFailed")}</p>}
          <h3 className="text-xs font-semibold text-muted-foreground">{t("swManualInstall")}</h3>
        </div>
      )}
      <p className="text-xs text-muted-foreground">{t("swNodeStepHint")}</p>
      <div className="flex flex-wrap gap-2">
        {platform?.windows && (
          <Button variant="outline" onClick={() => wizard.actions.openPage(NVM_GUIDE_URL)}>
            <ExternalLink />
            {t("swOpenNvmGuide")}
          </Button>
        )}
        <Button variant="outline" onClick={() => wizard.actions.openPage(NODE_DOWNLOAD_URL)}>
          <ExternalLink />
          {t("swOpenNodeDownload")}
        </Button>
      </div>
    </StepFrame>
  );
}

function AgentsStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  const { status } = wizard;
  return (
    <StepFrame
      title={t("swAgentsStepTitle")}
      subtitle={checkingSubtitle(wizard, t)}
      onSkip={wizard.actions.skip}
      buttons={
        <>
          <Button
            disabled={status === null}
            onClick={() =>
              wizard.actions.goTo(installedAgents(status).length > 0 ? "models" : "done")
            }
          >
            {t("swContinue")}
          </Button>
          <Button
            variant="outline"
            onClick={() => wizard.actions.goTo(nodeUsable(status) ? "node" : "check")}
          >
            {t("swBack")}
          </Button>
          <CheckAgain wizard={wizard} />
        </>
      }
    >
      <p className="text-xs text-muted-foreground">{t("swAgentsStepHint")}</p>
      <div className="flex flex-col gap-2">
        {(status?.agents ?? []).map((agent) => {
          const command = installCommand(agent);
          const docs = AGENT_DOCS[agent.id];
          return (
            <div
              key={agent.id}
              className="flex flex-col gap-1.5 rounded-lg border border-border bg-card p-3"
              data-agent={agent.id}
            >
              <div className="flex items-center gap-2">
                <span className="text-sm font-semibold">{agent.name}</span>
                {agent.installed ? (
                  <>
                    <Check className="size-4 text-success" aria-label={t("swStatusReady")} />
                    {agent.version && (
                      <span className="font-mono text-xs text-muted-foreground">
                        v{agent.version}
                      </span>
                    )}
                  </>
                ) : (
                  <Badge variant="warning">{t("swAgentNotInstalled")}</Badge>
                )}
              </div>
              {agent.path && (
                <span
                  className="truncate font-mono text-[11px] text-muted-foreground"
                  title={agent.path}
                >
                  {agent.path}
                </span>
              )}
              {!agent.installed && (
                <>
                  <div className="flex items-center gap-2">
                    <code className="min-w-0 flex-1 truncate rounded-md border border-code-border bg-code px-2 py-1 font-mono text-xs text-code-foreground">
                      {command ?? "—"}
                    </code>
                    <Button
                      variant="outline"
                      size="sm"
                      onClick={() => void wizard.actions.copyInstall(agent)}
                    >
                      <Copy />
                      {wizard.copiedId === agent.id ? t("swCopied") : t("swCopyCommand")}
                    </Button>
                  </div>
                  {docs && (
                    <Button
                      variant="ghost"
                      size="sm"
                      className="self-start"
                      onClick={() => wizard.actions.openPage(docs)}
                    >
                      <ExternalLink />
                      {t("swOpenDocs")}
                    </Button>
                  )}
                </>
              )}
            </div>
          );
        })}
      </div>
    </StepFrame>
  );
}

function ModelsStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useI18n();
  const agents = installedAgents(wizard.status);
  const anyModel = agents.some((a) => wizard.models[a.id]);
  return (
    <StepFrame
      title={t("swModelsStepTitle")}
      subtitle={wizard.checking ? t("swChecking") : t("swModelsStepHint")}
      onSkip={wizard.actions.skip}
      buttons={
        <>
          <Button onClick={() => wizard.actions.goTo("agents")}>{t("swBack")}</Button>
          <Button
            disabled={wizard.checking || !anyModel}
            onClick={() => wizard.actions.goTo("done")}
          >
            {t("swContinue")}
          </Button>
          <CheckAgain wizard={wizard} />
        </>
      }
    >
      <ul className="divide-y divide-border rounded-lg border border-border bg-card">
        {agents.length === 0 ? (
          <li className="px-3 py-2 text-sm text-muted-foreground">{t("swNoAgentsTitle")}</li>
        ) : (
          agents.map((agent) => (
            <li key={agent.id} className="flex items-center gap-2 px-3 py-2" data-agent={agent.id}>
              <span className="min-w-0 flex-1 truncate text-sm">{agent.name}</span>
              {wizard.models[agent.id] ? (
                <Badge variant="success">{t("swModelConfigured")}</Badge>
              ) : (
                <>
                  <Badge variant="warning">{t("swModelMissing")}</Badge>
                  <Button
                    variant="outline"
                    size="sm"
                    onClick={() => wizard.actions.configureModels(agent.id)}
                  >
                    {t("swGoConfigure")}
                  </Button>
                </>
              )}
            </li>
          ))
        )}
      </ul>
    </StepFrame>
  );
}

function PairingBlock({
  pairing,
  paired,
  onOpenSettings,
}: {
  pairing: PairingInfo | null;
  paired: boolean;
  onOpenSettings: () => void;
}) {
  const { t } = useI18n();
  if (paired) {
    return (
      <div className="flex flex-col items-center gap-1" role="status">
        <CircleCheck className="size-6 text-success" aria-hidden />
        <p className="text-sm font-semibold">{t("swPairSuccessTitle")}</p>
        <p className="text-xs text-muted-foreground">{t("swPairSuccessHint")}</p>
      </div>
    );
  }
  return (
    <div className="flex flex-col items-center gap-2">
      <p className="text-sm font-semibold">{t("swPairStepTitle")}</p>
      <p className="text-xs text-muted-foreground">{t("swPairStepHint")}</p>
      {/* Without a LAN address there is no url: the code, and the QR once the network is up. */}
      {pairing?.url ? (
        <div className="rounded-lg border border-border bg-white p-2">
          <QrCode value={pairing.url} size={120} label={t("swPairStepTitle")} />
        </div>
      ) : pairing ? (
        <p className="text-[11px] text-muted-foreground" role="status">
          {t("set.waitingNet")}
        </p>
      ) : (
        <div className="rounded-lg border border-border bg-white p-2">
          <div className="flex size-[120px] items-center justify-center text-muted-foreground">
            <Spinner />
          </div>
        </div>
      )}
      {pairing && (
        <div className="flex flex-col items-center gap-0.5">
          {pairing.url && (
            <span className="font-mono text-xs">{`http://${pairing.host}:${pairing.port}`}</span>
          )}
          {pairing.code && (
            <span className="font-mono text-xs">{`${t("swPairCodeFallback")} ${pairing.code}`}</span>
          )}
          {pairing.url && (
            <p className="max-w-[320px] text-[10px] text-muted-foreground">{t("swPairAddrHint")}</p>
          )}
        </div>
      )}
      <Button variant="ghost" size="sm" onClick={onOpenSettings}>
        {t("swOpenPairSettings")}
      </Button>
    </div>
  );
}

function DoneStep({ wizard, inputs }: { wizard: WizardModel; inputs: WizardInputs }) {
  const { t } = useI18n();
  const { status } = wizard;
  if (setupReadiness(status) !== "ready") {
    return (
      <section
        className="flex w-full max-w-[320px] flex-col items-center gap-3 text-center"
        aria-label={t("swNoAgentsTitle")}
      >
        <Circle className="size-12 text-muted-foreground" aria-hidden />
        <h2 className="text-lg font-semibold">{t("swNoAgentsTitle")}</h2>
        <p className="text-xs text-muted-foreground">{t("swNoAgentsSubtitle")}</p>
        <Button variant="outline" className="w-full" onClick={() => wizard.actions.goTo("agents")}>
          {t("swInstallAgent")}
        </Button>
        <Button variant="ghost" className="w-full" onClick={wizard.actions.skip}>
          {t("swSkipForNow")}
        </Button>
      </section>
    );
  }
  const lines = [
    status?.node.version ? `${t("swRowNode")} v${status.node.version}` : t("swRowNode"),
    status?.npm.version ? `npm v${status.npm.version}` : "npm",
    t("swRowQuilltap"),
    ...installedAgents(status).map((a) => a.name),
  ];
  return (
    <section
      className="flex w-full max-w-[560px] flex-col items-center gap-3 text-center"
      aria-label={t("swReadyTitle")}
    >
      <CircleCheck className="size-12 text-success" aria-hidden />
      <h2 className="text-lg font-semibold">{t("swReadyTitle")}</h2>
      <p className="text-xs text-muted-foreground">{t("swReadySubtitle")}</p>
      <ul className="flex w-full max-w-[320px] flex-col gap-1 text-left">
        {lines.map((line) => (
          <li key={line} className="flex items-center gap-2 text-sm">
            <Check className="size-4 shrink-0 text-success" aria-hidden />
            {line}
          </li>
        ))}
      </ul>
      <PairingBlock
        pairing={inputs.pairing}
        paired={wizard.paired}
        onOpenSettings={() => inputs.onOpenSettings("pairing")}
      />
      <Button className="w-full max-w-[320px]" onClick={wizard.actions.finish}>
        {t("swStartQuilltap")}
      </Button>
    </section>
  );
}

export function SetupWizard(props: SetupWizardProps) {
  const wizard = useSetupWizard(props);
  const ownSurface = useRef<HTMLDivElement>(null);
  const surface = props.surface ?? ownSurface;
  // Modal until finished; the settings dialog may stand over it.
  useModalFocus(surface, !props.settingsOpen, props.returnFocus ?? noFallback);
  let body: ReactNode;
  switch (wizard.step) {
    case "welcome":
      body = <Welcome wizard={wizard} />;
      break;
    case "check":
      body = <EnvironmentCheck wizard={wizard} />;
      break;
    case "node":
      body = <NodeStep wizard={wizard} />;
      break;
    case "agents":
      body = <AgentsStep wizard={wizard} />;
      break;
    case "models":
      body = <ModelsStep wizard={wizard} />;
      break;
    case "done":
      body = <DoneStep wizard={wizard} inputs={props} />;
      break;
  }
  return (
    <div
      ref={surface}
      tabIndex={-1}
      className="h-full overflow-y-auto bg-background"
      data-testid="setup-wizard"
      data-step={wizard.step}
    >
      <div className="flex min-h-full flex-col items-center justify-center px-6 py-8">{body}</div>
    </div>
  );
}
