// The wizard's own state, alive while it is shown: the step, the last environment check, the
// installed Node versions, the service probe, the models per agent, and the finishing.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "@/lib/bridge";
import type {
  AgentInstallInfo,
  EnvironmentStatus,
  InstalledNode,
  PairingInfo,
} from "@/lib/records";
import { setupState } from "@/lib/setup-state";
import {
  installCommand,
  installedAgents,
  serviceStateOf,
  type ServiceState,
  type WizardStep,
} from "./wizard-rules";

export const COPIED_MARK_MS = 1500;
export const FINISH_AFTER_PAIRING_MS = 1400;
const MODEL_TAB_KEY = "quilltap.modelTab";

export interface WizardInputs {
  pairing: PairingInfo | null;
  settingsOpen: boolean;
  pairingSuccessCount: number;
  onOpenSettings: (section: "models" | "pairing") => void;
  onRevealPairing: () => void;
  onFinish: () => void;
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The page may have no clipboard access; the copy command of the page still can.
  }
  try {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.opacity = "0";
    document.body.appendChild(field);
    field.select();
    document.execCommand("copy");
    document.body.removeChild(field);
    return true;
  } catch {
    return false;
  }
}

// An agent has a model when one of its providers lists one. pi's list shows its providers only
// once its settings file names a default, so a provider saved in its own editor counts too.
async function agentHasModel(agentId: string): Promise<boolean> {
  const reply = await commands.getAgentModels(agentId);
  const listed = (reply.providers ?? []).some((p) => (p.models ?? []).length > 0);
  if (listed || agentId !== "pi") {
    return listed;
  }
  const view = await commands.getPiProviders();
  return view.providers.some((p) => p.models.length > 0);
}

export function useSetupWizard(inputs: WizardInputs) {
  const [step, setStep] = useState<WizardStep>("welcome");
  const [status, setStatus] = useState<EnvironmentStatus | null>(null);
  const [nodes, setNodes] = useState<InstalledNode[]>([]);
  const [runningChecks, setRunningChecks] = useState(0);
  const [service, setService] = useState<ServiceState>("pending");
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [switching, setSwitching] = useState<string | null>(null);
  const [switchFailed, setSwitchFailed] = useState(false);
  const [models, setModels] = useState<Record<string, boolean>>({});
  const [paired, setPaired] = useState(false);
  const scheduled = useRef(false);
  const switchInFlight = useRef(false);
  const checking = runningChecks > 0;

  // The callbacks of the latest render, for the timer that outlives a render.
  const latest = useRef(inputs);
  useEffect(() => {
    latest.current = inputs;
  });

  const finish = useCallback(() => {
    setupState.markCompleted();
    latest.current.onFinish();
  }, []);

  const skip = useCallback(() => {
    setupState.markSkipped();
    latest.current.onFinish();
  }, []);

  // At most once per opening; the timer is not cancelled, so finishing runs even after a close.
  const scheduleFinish = useCallback(() => {
    if (scheduled.current) {
      return;
    }
    scheduled.current = true;
    setPaired(true);
    window.setTimeout(finish, FINISH_AFTER_PAIRING_MS);
  }, [finish]);

  // The service probe runs with every check, so a service that was still starting turns ready.
  const probeService = useCallback(async () => {
    try {
      const reply = await commands.getStatus();
      setService(serviceStateOf(reply.runtimeState ?? null));
    } catch {
      setService("failed");
    }
  }, []);

  const runCheck = useCallback(async () => {
    setRunningChecks((n) => n + 1);
    void probeService();
    try {
      const found = await commands.checkEnvironment();
      setStatus(found);
      try {
        setNodes(await commands.installedNodeVersions(found.node.path ?? null));
      } catch {
        setNodes([]);
      }
      const answers = await Promise.all(
        installedAgents(found).map(async (agent) => {
          try {
            return [agent.id, await agentHasModel(agent.id)];
          } catch {
            return [agent.id, false];
          }
        }),
      );
      setModels(Object.fromEntries(answers));
      setupState.saveSnapshot(found);
    } catch {
      // The previous status, Node list and models stay; no message.
    } finally {
      setRunningChecks((n) => n - 1);
    }
  }, [probeService]);

  // The last step pairs by a code: one is revealed when none is shown, on entering the step and
  // again whenever the shown one has expired (the next read of the record then has none). One
  // reveal is asked per time without a code, so a reveal that fails is not repeated at once.
  const revealAsked = useRef(false);
  const enterDone = useCallback(() => {
    setStep("done");
    const { pairingSuccessCount, pairing, onRevealPairing } = latest.current;
    if (pairingSuccessCount > 0 && !scheduled.current) {
      scheduleFinish();
    } else if (!pairing?.code) {
      revealAsked.current = true;
      onRevealPairing();
    }
  }, [scheduleFinish]);

  const shownCode = inputs.pairing?.code ?? null;
  const pairingRead = inputs.pairing !== null;
  useEffect(() => {
    if (shownCode) {
      revealAsked.current = false;
      return;
    }
    if (step !== "done" || !pairingRead || scheduled.current || revealAsked.current) {
      return;
    }
    if (latest.current.pairingSuccessCount > 0) {
      return;
    }
    revealAsked.current = true;
    latest.current.onRevealPairing();
  }, [step, shownCode, pairingRead]);

  // A pairing while the last step is shown.
  useEffect(() => {
    if (step === "done" && inputs.pairingSuccessCount > 0) {
      scheduleFinish();
    }
  }, [step, inputs.pairingSuccessCount, scheduleFinish]);

  // Closing the settings dialog on the models step re-reads, so a model set there is seen.
  const settingsWasOpen = useRef(inputs.settingsOpen);
  const checkingNow = useRef(checking);
  useEffect(() => {
    checkingNow.current = checking;
  }, [checking]);
  useEffect(() => {
    const closed = settingsWasOpen.current && !inputs.settingsOpen;
    settingsWasOpen.current = inputs.settingsOpen;
    if (closed && step === "models" && !checkingNow.current) {
      void runCheck();
    }
  }, [inputs.settingsOpen, step, runCheck]);

  const actions = {
    getStarted: () => {
      setStep("check");
      void runCheck();
    },
    checkAgain: () => void runCheck(),
    skip,
    finish,
    goTo: (next: WizardStep) => (next === "done" ? enterDone() : setStep(next)),
    switchNode: async (version: string) => {
      if (switchInFlight.current) {
        return;
      }
      switchInFlight.current = true;
      setSwitching(version);
      setSwitchFailed(false);
      try {
        await commands.switchNodeDefault(version);
        switchInFlight.current = false;
        setSwitching(null);
        void runCheck();
      } catch {
        switchInFlight.current = false;
        setSwitching(null);
        setSwitchFailed(true);
      }
    },
    copyInstall: async (agent: AgentInstallInfo) => {
      const text = installCommand(agent);
      if (text === null || !(await copyText(text))) {
        return;
      }
      setCopiedId(agent.id);
      window.setTimeout(() => {
        setCopiedId((current) => (current === agent.id ? null : current));
      }, COPIED_MARK_MS);
    },
    configureModels: (agentId: string) => {
      try {
        window.localStorage.setItem(MODEL_TAB_KEY, agentId);
      } catch {
        // The panel then opens on its remembered tab.
      }
      latest.current.onOpenSettings("models");
    },
    openPage: (url: string) => {
      window.open(url, "_blank", "noopener");
    },
  };

  return {
    step,
    status,
    nodes,
    checking,
    service,
    copiedId,
    switching,
    switchFailed,
    models,
    paired,
    actions,
  };
}

export type WizardModel = ReturnType<typeof useSetupWizard>;
