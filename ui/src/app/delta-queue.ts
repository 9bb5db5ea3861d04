// The streamed reply's events, applied at most once per animation frame and at most once every
// DELTA_STEP_MS. Each carries the whole output so far (a megabyte and more of a long reply, read
// and drawn again on each step), so of a run that arrives meanwhile only the newest is read (its
// payload stays unread text until then) and applied: the preview ends as it would after each in
// turn, since a command keeps its conversation. Only that one is held, however long the page is not
// drawn (a hidden window draws no frames). Whatever else changes the preview applies the
// waiting event first, so the preview changes in the order of the events.
import type { DeliveredEvent } from "@/lib/bridge";
import type * as R from "@/lib/records";

export const DELTA_STEP_MS = 100;

export class DeltaQueue {
  private waiting: DeliveredEvent<R.ConversationDelta> | null = null;
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private appliedAt = -Infinity;

  constructor(private readonly apply: (delta: R.ConversationDelta) => void) {}

  push(event: DeliveredEvent<R.ConversationDelta>): void {
    this.waiting = event;
    if (this.frame !== null || this.timer !== null) {
      return;
    }
    const wait = this.appliedAt + DELTA_STEP_MS - performance.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.inFrame();
      }, wait);
    } else {
      this.inFrame();
    }
  }

  flush(): void {
    const delta = this.waiting?.payload;
    this.waiting = null;
    // A payload without a conversation is ignored.
    if (delta?.conversationId) {
      this.appliedAt = performance.now();
      this.apply(delta);
    }
  }

  stop(): void {
    if (this.frame !== null) {
      cancelAnimationFrame(this.frame);
      this.frame = null;
    }
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.waiting = null;
  }

  private inFrame(): void {
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      this.flush();
    });
  }
}
