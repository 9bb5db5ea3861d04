import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DeliveredEvent } from "@/lib/bridge";
import type { ConversationDelta } from "@/lib/records";
import { DELTA_STEP_MS, DeltaQueue } from "./delta-queue";

// An event whose payload counts its reads, as the bridge's unread text would be read.
function event(text: string, conversationId: string | null = "c1") {
  const reads = { count: 0 };
  const delivered: DeliveredEvent<ConversationDelta> = {
    event: "conversation-delta",
    id: 1,
    get payload() {
      reads.count += 1;
      return { conversationId, commandId: "cmd", text };
    },
  };
  return { delivered, reads };
}

describe("DeltaQueue", () => {
  let applied: string[];
  let queue: DeltaQueue;
  beforeEach(() => {
    vi.useFakeTimers({
      toFake: [
        "requestAnimationFrame",
        "cancelAnimationFrame",
        "setTimeout",
        "clearTimeout",
        "performance",
      ],
    });
    applied = [];
    queue = new DeltaQueue((delta) => applied.push(delta.text));
  });
  afterEach(() => vi.useRealTimers());

  it("applies only the newest event of a frame, reading no other payload", () => {
    const events = ["a", "ab", "abc"].map((text) => event(text));
    for (const e of events) {
      queue.push(e.delivered);
    }
    expect(applied).toEqual([]);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["abc"]);
    expect(events.map((e) => e.reads.count)).toEqual([0, 0, 1]);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["abc"]);
  });

  it("applies a step no sooner than its interval after the last one, then the newest waiting", () => {
    queue.push(event("a").delivered);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["a"]);
    const [ab, abc] = [event("ab"), event("abc")];
    queue.push(ab.delivered);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["a"]);
    queue.push(abc.delivered);
    vi.advanceTimersByTime(DELTA_STEP_MS);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["a", "abc"]);
    expect([ab.reads.count, abc.reads.count]).toEqual([0, 1]);
    // After a pause as long as the interval, a step waits for the next frame only.
    vi.advanceTimersByTime(DELTA_STEP_MS);
    queue.push(event("abcd").delivered);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["a", "abc", "abcd"]);
  });

  it("stop also drops a step waiting for its interval", () => {
    queue.push(event("a").delivered);
    vi.advanceTimersToNextFrame();
    queue.push(event("dropped").delivered);
    queue.stop();
    vi.advanceTimersByTime(DELTA_STEP_MS * 2);
    expect(applied).toEqual(["a"]);
  });

  it("flush applies the waiting event at once, and the frame then has nothing to apply", () => {
    queue.push(event("first").delivered);
    queue.flush();
    expect(applied).toEqual(["first"]);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["first"]);
    queue.flush();
    expect(applied).toEqual(["first"]);
  });

  it.each([null, ""])("ignores a payload whose conversation is %j", (conversationId) => {
    queue.push(event("x", conversationId).delivered);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual([]);
  });

  it("stop drops the waiting event and its frame; a later push is served again", () => {
    queue.push(event("dropped").delivered);
    queue.stop();
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual([]);
    queue.push(event("later").delivered);
    vi.advanceTimersToNextFrame();
    expect(applied).toEqual(["later"]);
  });
});
