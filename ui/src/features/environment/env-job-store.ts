import type { EnvironmentStatus, NodeVersion } from "@/lib/records";

export const LOG_LIMIT = 300;

export interface JobRecord {
  running: boolean;
}

// The page-wide record of the environment jobs, their log and the last answers of the two slow
// reads. It outlives every mount of the panel and is lost on reload.
export class EnvJobStore {
  private jobs = new Map<string, JobRecord>();
  private lines: string[] = [];
  private listeners = new Set<() => void>();
  private version = 0;
  private status: EnvironmentStatus | null = null;
  private versions: NodeVersion[] | null = null;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Changes with every change of the jobs or the log.
  getVersion = (): number => this.version;

  // The last successful environment check, or null.
  get statusCache(): EnvironmentStatus | null {
    return this.status;
  }

  // The last successful version list, or null.
  get versionCache(): NodeVersion[] | null {
    return this.versions;
  }

  keepStatus(status: EnvironmentStatus): void {
    this.status = status;
  }

  keepVersions(versions: NodeVersion[]): void {
    this.versions = versions;
  }

  get log(): readonly string[] {
    return this.lines;
  }

  job(task: string): JobRecord | undefined {
    return this.jobs.get(task);
  }

  isRunning(task: string): boolean {
    return this.jobs.get(task)?.running === true;
  }

  // At least one job runs.
  isBusy(): boolean {
    for (const record of this.jobs.values()) {
      if (record.running) {
        return true;
      }
    }
    return false;
  }

  setRunning(task: string, running: boolean): void {
    this.jobs.set(task, { running });
    this.changed();
  }

  // Keeps the newest LOG_LIMIT lines.
  addLine(line: string): void {
    this.lines = [...this.lines, line].slice(-LOG_LIMIT);
    this.changed();
  }

  // One job: ignored while the task runs; a rejection leaves "[task] ✗ <text>" in the log. The
  // record goes back to not running when the command settles (or earlier, on its done event).
  // `afterwards` runs in both cases and is awaited.
  async run(
    task: string,
    start: () => Promise<unknown>,
    afterwards: () => Promise<unknown>,
  ): Promise<void> {
    if (this.isRunning(task)) {
      return;
    }
    this.setRunning(task, true);
    try {
      await start();
      this.setRunning(task, false);
    } catch (error) {
      this.setRunning(task, false);
      this.addLine(`[${task}] ✗ ${String(error)}`);
    }
    await afterwards();
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) {
      listener();
    }
  }
}

// The one store of the page.
export const envJobStore = new EnvJobStore();

// The version row chosen when the list is shown: the first recommended one, else the first,
// else the custom field.
export function preselectVersion(rows: readonly NodeVersion[]): string {
  return (rows.find((row) => row.recommended) ?? rows[0])?.version ?? "custom";
}

export function versionChipLabel(row: NodeVersion): string {
  if (row.major === null) {
    return row.version;
  }
  return `v${row.version}${row.lts ? " LTS" : ""}`;
}

// The colour of one log line: success wins over failure.
export function logLineTone(line: string): "success" | "failure" | "plain" {
  if (line.includes("✓")) {
    return "success";
  }
  return line.includes("✗") ? "failure" : "plain";
}

export const NODE_MIN_MAJOR = 22;
