import { describe, expect, it } from "vitest";
import type { Conversation, TranscriptEntry as Message } from "@/lib/records";
import { errorText } from "@/lib/error-text";
import { previewAfterRead, sameConversation, sameJson } from "./state-helpers";

const message = (id: string, extra: Partial<Message> = {}): Message =>
  ({ id, role: "user", text: id, createdAtMs: 1, commandId: null, ...extra }) as Message;

const record = (messages: Message[], extra: Partial<Conversation> = {}): Conversation =>
  ({ id: "c1", title: "t", archived: false, messages, ...extra }) as Conversation;

describe("state helpers", () => {
  it.each([
    ["the same fields and messages", record([message("m1")]), true],
    ["another title", record([message("m1")], { title: "u" }), false],
    ["one more message", record([message("m1"), message("m2")]), false],
    ["a message whose text grew", record([message("m1", { text: "m1 more" })]), false],
    ["a message of another role", record([message("m1", { role: "assistant" })]), false],
  ])("a conversation with %s is the same: %s", (_, fresh, same) => {
    expect(sameConversation(record([message("m1")]), fresh)).toBe(same);
  });

  it("nothing held is never the same conversation", () => {
    expect(sameConversation(null, record([]))).toBe(false);
  });

  it.each([
    ["the reply", "assistant", "cmd", null],
    ["the error", "error", "cmd", null],
    ["only the prompt", "user", "cmd", "kept"],
    ["another command's reply", "assistant", "other", "kept"],
  ])("a read that holds %s: preview %s", (_, role, commandId, kept) => {
    const preview = { conversationId: "c1", commandId: "cmd", text: "so far" };
    const after = previewAfterRead(preview, record([message("r", { role, commandId })]));
    expect(after === null ? null : "kept").toBe(kept);
  });

  it("a re-read equal in JSON keeps the held record, else takes the fresh one", () => {
    const held = { a: 1, b: [1, 2] };
    expect(sameJson(held, { a: 1, b: [1, 2] })).toBe(held);
    const fresh = { a: 1, b: [2, 1] };
    expect(sameJson(held, fresh)).toBe(fresh);
    const first = { a: 1 };
    expect(sameJson<{ a: number } | null>(null, first)).toBe(first);
  });

  it.each([
    ["a command's error text", "could not save: disk full", "could not save: disk full"],
    ["an Error", new Error("refused"), "refused"],
    ["anything else", 42, "42"],
  ])("the banner text of %s", (_, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
