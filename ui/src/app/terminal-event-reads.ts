// The reads that terminal events ask for. A busy run reports lines far faster than a long log
// is read (each read brings every kept line), so the events of one animation frame are served
// by one read, a read starts some time after the one before (see terminalEventGap), and the
// events that come while a read runs are served by one more read once it has ended.
import type * as R from "@/lib/records";

export const TERMINAL_EVENT_GAP_MS = 250;
export const LONG_TERMINAL_EVENT_GAP_MS = 1000;

// How long after one read from terminal events the next may start: a log's every line comes
// with each read, so a long log is read less often, from 250 ms up to 1 s at 16,000 lines.
export function terminalEventGap(terminals: R.AgentTerminal[]): number {
  const lines = Math.max(0, ...terminals.map((t) => t.outputLines.length));
  return Math.min(LONG_TERMINAL_EVENT_GAP_MS, Math.max(TERMINAL_EVENT_GAP_MS, lines / 16));
}

export class TerminalEventReads {
  private wanted = false;
  private running = false;
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastStart = Number.NEGATIVE_INFINITY;
  private gap = TERMINAL_EVENT_GAP_MS;

  constructor(
    private readonly read: () => Promise<R.AgentTerminal[]>,
    private readonly store: (terminals: R.AgentTerminal[]) => void,
  ) {}

  // Stores a list read here or elsewhere; its length sets the time between reads.
  keep(terminals: R.AgentTerminal[]): void {
    this.gap = terminalEventGap(terminals);
    this.store(terminals);
  }

  // A read began less than `ms` ago.
  readWithin(ms: number): boolean {
    return Date.now() - this.lastStart < ms;
  }

  request(): void {
    this.wanted = true;
    this.schedule();
  }

  stop(): void {
    this.wanted = false;
    if (this.frame !== null) {
      cancelAnimationFrame(this.frame);
      this.frame = null;
    }
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private schedule(): void {
    if (!this.wanted || this.running || this.frame !== null || this.timer !== null) {
      return;
    }
    const wait = this.lastStart + this.gap - Date.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.schedule();
      }, wait);
      return;
    }
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      void this.start();
    });
  }

  private async start(): Promise<void> {
    this.wanted = false;
    this.running = true;
    this.lastStart = Date.now();
    try {
      this.keep(await this.read());
    } catch {
      // The previous list stays.
    } finally {
      this.running = false;
      this.schedule();
    }
  }
}
