import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentTerminal } from "@/lib/records";
import { TERMINAL_EVENT_GAP_MS, TerminalEventReads } from "./terminal-event-reads";

const log = (lines: number): AgentTerminal[] => [
  {
    agentId: "a",
    agentName: "A",
    status: "running",
    outputLines: Array.from({ length: lines }, (_, id) => ({ id, text: "x", type: "normal" })),
  },
];

describe("TerminalEventReads", () => {
  let stored: AgentTerminal[][];
  let answers: (() => Promise<AgentTerminal[]>)[];
  let reads: number;
  let events: TerminalEventReads;
  const step = async (ms: number) => {
    await vi.advanceTimersByTimeAsync(ms);
  };

  beforeEach(() => {
    vi.useFakeTimers();
    stored = [];
    answers = [];
    reads = 0;
    events = new TerminalEventReads(
      () => {
        reads += 1;
        return (answers.shift() ?? (() => Promise.resolve(log(1))))();
      },
      (terminals) => stored.push(terminals),
    );
  });
  afterEach(() => {
    events.stop();
    vi.useRealTimers();
  });

  it("serves the requests of one frame with one read and stores its list", async () => {
    events.request();
    events.request();
    events.request();
    expect(reads).toBe(0);
    await step(16);
    expect(reads).toBe(1);
    expect(stored).toHaveLength(1);
    await step(TERMINAL_EVENT_GAP_MS * 4);
    expect(reads).toBe(1);
  });

  it("spaces reads by the length of the last list kept, here or elsewhere", async () => {
    events.keep(log(16_000));
    events.request();
    await step(16);
    expect(reads).toBe(1);
    // The read brought one line: the gap after it is the shortest again.
    events.request();
    await step(TERMINAL_EVENT_GAP_MS - 50);
    expect(reads).toBe(1);
    await step(100);
    expect(reads).toBe(2);
    // A list of 16,000 lines stored from a poll: the next read waits a second.
    events.keep(log(16_000));
    events.request();
    await step(900);
    expect(reads).toBe(2);
    await step(150);
    expect(reads).toBe(3);
  });

  it("requests during a read give one more read after it; a failed read keeps the list", async () => {
    let fail: (reason: Error) => void = () => undefined;
    answers.push(() => new Promise((_, reject) => (fail = reject)));
    events.request();
    await step(16);
    events.request();
    events.request();
    await step(TERMINAL_EVENT_GAP_MS * 2);
    expect(reads).toBe(1);
    fail(new Error("gone"));
    await step(0);
    expect(stored).toHaveLength(0);
    await step(16);
    expect(reads).toBe(2);
    expect(stored).toHaveLength(1);
  });

  it("tells whether a read began within a time, and stop cancels a waiting read", async () => {
    expect(events.readWithin(2000)).toBe(false);
    events.request();
    await step(16);
    expect(events.readWithin(2000)).toBe(true);
    await step(2000);
    expect(events.readWithin(2000)).toBe(false);
    events.request();
    events.stop();
    await step(TERMINAL_EVENT_GAP_MS * 2);
    expect(reads).toBe(1);
  });
});
