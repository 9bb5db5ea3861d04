import type { EnvironmentStatus } from "./records";

// The setup wizard's flags in local storage. A flag is set only when its value is exactly "1";
// storage errors read as "not set" and are otherwise ignored.
const COMPLETED = "quilltap.setup.completed";
const SKIPPED = "quilltap.setup.skipped";
const SNAPSHOT = "quilltap.setup.snapshot";

function read(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === "1";
  } catch {
    return false;
  }
}

function attempt(change: (storage: Storage) => void): void {
  try {
    change(window.localStorage);
  } catch {
    // The flag is then not kept; nothing else depends on it.
  }
}

// The wizard's last environment check, keys in this order.
export interface SetupSnapshot {
  nodeVersion: string | null;
  nodePath: string | null;
  npmVersion: string | null;
  nvmDetected: boolean;
  installedAgents: string[];
  checkedAtMs: number;
}

export function snapshotOf(status: EnvironmentStatus, nowMs: number): SetupSnapshot {
  return {
    nodeVersion: status.node.version ?? null,
    nodePath: status.node.path ?? null,
    npmVersion: status.npm.version ?? null,
    nvmDetected: status.nvm.installed,
    installedAgents: status.agents.filter((a) => a.installed).map((a) => a.id),
    checkedAtMs: nowMs,
  };
}

export const setupState = {
  isCompleted: () => read(COMPLETED),
  isSkipped: () => read(SKIPPED),
  shouldShowOnLaunch: () => !read(COMPLETED) && !read(SKIPPED),
  markCompleted: () =>
    attempt((s) => {
      s.setItem(COMPLETED, "1");
      s.removeItem(SKIPPED);
    }),
  markSkipped: () => attempt((s) => s.setItem(SKIPPED, "1")),
  reset: () =>
    attempt((s) => {
      s.removeItem(COMPLETED);
      s.removeItem(SKIPPED);
      s.removeItem(SNAPSHOT);
    }),
  saveSnapshot: (status: EnvironmentStatus) =>
    attempt((s) => s.setItem(SNAPSHOT, JSON.stringify(snapshotOf(status, Date.now())))),
  loadSnapshot: (): SetupSnapshot | null => {
    try {
      const text = window.localStorage.getItem(SNAPSHOT);
      const value: unknown = text === null ? null : JSON.parse(text);
      return value !== null && typeof value === "object" ? (value as SetupSnapshot) : null;
    } catch {
      return null;
    }
  },
};

export type SetupMode = "wizard" | "banner" | "none";

export function initialSetupMode(): SetupMode {
  if (setupState.shouldShowOnLaunch()) {
    return "wizard";
  }
  return setupState.isSkipped() ? "banner" : "none";
}

export function finishedSetupMode(): SetupMode {
  return setupState.isSkipped() && !setupState.isCompleted() ? "banner" : "none";
}
