// The streamed reply's events, applied at most once per animation frame. Each carries the whole
// output so far, so of a run that arrives within one frame only the newest is read (its payload
// stays unread text until then) and applied: the preview ends as it would after each in turn,
// since a command keeps its conversation. Only that one is held, however long the page is not
// drawn (a hidden window draws no frames). Whatever else changes the preview applies the
// waiting event first, so the preview changes in the order of the events.
import type { DeliveredEvent } from "@/lib/bridge";
import type * as R from "@/lib/records";

export class DeltaQueue {
  private waiting: DeliveredEvent<R.ConversationDelta> | null = null;
  private frame: number | null = null;

  constructor(private readonly apply: (delta: R.ConversationDelta) => void) {}

  push(event: DeliveredEvent<R.ConversationDelta>): void {
    this.waiting = event;
    this.frame ??= requestAnimationFrame(() => {
      this.frame = null;
      this.flush();
    });
  }

  flush(): void {
    const delta = this.waiting?.payload;
    this.waiting = null;
    // A payload without a conversation is ignored.
    if (delta?.conversationId) {
      this.apply(delta);
    }
  }

  stop(): void {
    if (this.frame !== null) {
      cancelAnimationFrame(this.frame);
      this.frame = null;
    }
    this.waiting = null;
  }
}
