import type { Transport } from "@/lib/bridge";

type Answer = ((args: Record<string, unknown>) => unknown) | unknown;

// A transport that answers each command from a table (a value, a function of the arguments, or
// a thrown text) and lets the test emit events.
export class FakeTransport implements Transport {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private answers = new Map<string, Answer>();
  private failures = new Map<string, string>();
  private pending = new Map<string, ((value: unknown) => void)[]>();
  private held = new Set<string>();
  private deliver: ((name: string, payload: unknown) => void) | null = null;

  answer(cmd: string, value: Answer): this {
    this.answers.set(cmd, value);
    this.failures.delete(cmd);
    return this;
  }

  fail(cmd: string, text: string): this {
    this.failures.set(cmd, text);
    return this;
  }

  // Calls of cmd wait until release(cmd).
  hold(cmd: string): void {
    this.held.add(cmd);
  }

  release(cmd: string): void {
    this.held.delete(cmd);
    for (const resume of this.pending.get(cmd) ?? []) {
      resume(undefined);
    }
    this.pending.delete(cmd);
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.held.has(cmd)) {
      await new Promise((resume) => {
        this.pending.set(cmd, [...(this.pending.get(cmd) ?? []), resume]);
      });
    }
    const failure = this.failures.get(cmd);
    if (failure !== undefined) {
      throw failure;
    }
    if (cmd.startsWith("plugin:")) {
      return null;
    }
    if (!this.answers.has(cmd)) {
      throw `no answer for ${cmd}`;
    }
    const answer = this.answers.get(cmd);
    return typeof answer === "function" ? (answer as (a: typeof args) => unknown)(args) : answer;
  }

  connect(deliver: (name: string, payload: unknown) => void): void {
    this.deliver = deliver;
  }

  emit(name: string, payload: unknown): void {
    this.deliver?.(name, payload);
  }
}
