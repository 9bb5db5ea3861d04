import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DeliveredEvent } from "@/lib/bridge";
import type { ConversationDelta } from "@/lib/records";
import { DeltaQueue } from "./delta-queue";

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
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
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
