import { ChatView } from "@/features/chat/components/chat-view";
import { Composer, type ComposerProps } from "@/features/composer/components/composer";
import {
  AgentPicker,
  ApprovalPicker,
  ModelPicker,
  TerminalToggle,
} from "@/features/composer/components/pickers";
import { WorkdirPicker } from "@/features/composer/components/workdir-picker";
import { EnvironmentPanel } from "@/features/environment/components/environment-panel";
import { ModelProvidersPanel } from "@/features/providers/components/model-providers-panel";
import { AGENT_EDITORS } from "@/features/providers/editors";
import { SettingsDialog } from "@/features/settings/components/settings-dialog";
import { SetupWizard } from "@/features/setup-wizard/components/setup-wizard";
import { Sidebar } from "@/features/sidebar/components/sidebar";
import { TerminalPanel } from "@/features/terminal/components/terminal-panel";
import { useCallback, useRef } from "react";
import { FIXED_TEXT, useI18n, type TextKey } from "@/strings";
import { DataFolderBanner, ErrorBanner, SetupBanner } from "./banners";
import { TitleStrip } from "./title-strip";
import { TopBar } from "./top-bar";
import { useAppState } from "./use-app-state";
import { useDraft, type DraftBook } from "./draft-book";

const APPROVAL_MODES: { id: string; description: TextKey }[] = [
  { id: "safe", description: "approval.safe" },
  { id: "askAll", description: "approval.askAll" },
  { id: "auto", description: "approval.auto" },
];

// The composer over its conversation's draft: typing draws it alone.
function DraftComposer({
  book,
  draftKey,
  ...props
}: Omit<ComposerProps, "draft"> & { book: DraftBook; draftKey: string }) {
  return <Composer {...props} draft={useDraft(book, draftKey)} />;
}

export function MainView() {
  const { t, locale } = useI18n();
  const app = useAppState();
  const { actions } = app;
  const wizardSurface = useRef<HTMLDivElement>(null);
  const composerBox = useRef<HTMLTextAreaElement>(null);
  // Where focus goes when a modal surface closes and the control that opened it is gone.
  const belowWizard = useCallback(() => composerBox.current, []);
  const belowSettings = useCallback(() => wizardSurface.current ?? composerBox.current, []);

  if (app.loading) {
    return (
      <div className="no-agent-placeholder h-full font-mono">
        <div className="prompt">{FIXED_TEXT.bootPrompt}</div>
        <div className="message">{FIXED_TEXT.bootMessage}</div>
      </div>
    );
  }

  const agentOptions =
    app.installedAgents.length > 0
      ? app.installedAgents.map((a) => ({ value: a.id, label: a.name }))
      : [{ value: app.currentAgent, label: app.currentAgentName }];

  const composerToolbar = (
    <>
      <AgentPicker value={app.currentAgent} options={agentOptions} onChange={actions.pickAgent} />
      {app.modelOptions.length > 0 && (
        <ModelPicker
          value={app.modelKey}
          options={[
            { value: "", label: t("bar.followAgent") },
            ...app.modelOptions.map((o) => ({
              value: o.key,
              label: o.modelName,
              description: o.providerName,
            })),
          ]}
          onChange={actions.pickModel}
        />
      )}
      <ApprovalPicker
        value={app.shownApproval}
        options={APPROVAL_MODES.map((m) => ({
          value: m.id,
          label: t("bar.approvalItem", { label: m.id }),
          description: t(m.description),
        }))}
        onChange={actions.pickApproval}
      />
      <TerminalToggle open={app.terminalOpen} onToggle={actions.toggleTerminal} />
    </>
  );

  return (
    <div className="relative flex h-full flex-col">
      <TitleStrip inert={app.settingsOpen} />
      <div
        className="flex min-h-0 flex-1 gap-2 px-2 pb-2"
        inert={app.settingsOpen || app.setupMode === "wizard"}
      >
        <Sidebar
          conversations={app.conversations}
          openId={app.openId}
          dirFilter={app.dirFilter}
          onDirFilterChange={actions.setDirFilter}
          collapsedGroups={app.collapsedGroups}
          onToggleGroup={actions.toggleGroup}
          recentFolders={app.recentFolders}
          runtimeState={app.runtimeState}
          agentNames={app.agentNames}
          locale={locale}
          onNewChat={actions.newChat}
          onOpen={actions.openConversation}
          onTogglePin={actions.togglePin}
          onArchive={actions.archive}
          onRestore={actions.restore}
          onDelete={actions.remove}
          onOpenSettings={actions.showSettings}
        />
        <main className="flex min-w-0 flex-1 flex-col">
          {app.status?.dataFolderProblem && (
            <DataFolderBanner problem={app.status.dataFolderProblem} />
          )}
          {app.error !== null && <ErrorBanner text={app.error} onClear={actions.clearError} />}
          {app.setupMode === "banner" && <SetupBanner onComplete={actions.completeSetup} />}
          <TopBar
            title={app.openConversation?.title ?? null}
            agentName={app.currentAgentName}
            runtimeState={app.runtimeState}
          />
          <ChatView
            messages={app.messages}
            agentName={app.currentAgentName}
            isBusy={app.busy}
            composer={
              <DraftComposer
                book={app.drafts}
                draftKey={app.draftKey}
                boxRef={composerBox}
                onDraftChange={actions.setDraft}
                onSend={(text) => void actions.send(text)}
                isBusy={app.busy}
                agentName={app.currentAgentName}
                topBar={
                  <WorkdirPicker
                    workdir={app.shownFolder}
                    recentDirs={app.recentFolders}
                    hint={t(app.openId ? "wd.hintBound" : "wd.hintNew")}
                    onChange={(path) => void actions.pickFolder(path)}
                  />
                }
                toolbar={composerToolbar}
              />
            }
          />
          {app.terminalOpen && (
            <TerminalPanel
              terminal={app.currentTerminal}
              agentName={app.currentAgentName}
              onClear={actions.clearTerminal}
              onCollapse={actions.collapseTerminal}
            />
          )}
        </main>
      </div>
      {app.setupMode === "wizard" && (
        // Below the title strip, so the frameless window can still be moved and closed.
        <div className="absolute inset-x-0 top-7 bottom-0 z-50" inert={app.settingsOpen}>
          <SetupWizard
            surface={wizardSurface}
            returnFocus={belowWizard}
            pairing={app.pairing}
            settingsOpen={app.settingsOpen}
            pairingSuccessCount={app.pairingSuccessCount}
            onOpenSettings={(section) => actions.openSettings(section)}
            onRevealPairing={() => void actions.revealPairing()}
            onFinish={actions.finishSetup}
          />
        </div>
      )}
      {app.settingsOpen && (
        <SettingsDialog
          returnFocus={belowSettings}
          status={app.status}
          pairing={app.pairing}
          copied={app.copied}
          runtimeState={app.runtimeState}
          section={app.settingsSection}
          onSectionChange={actions.setSettingsSection}
          onReveal={() => void actions.revealPairing()}
          onRegenerate={() => void actions.regeneratePairing()}
          onCopy={() => void actions.copyPairing()}
          onClose={actions.closeSettings}
          onRunSetup={actions.runSetupAgain}
          environmentPanel={<EnvironmentPanel />}
          modelsPanel={<ModelProvidersPanel editors={AGENT_EDITORS} />}
        />
      )}
    </div>
  );
}
