import type { ConversationSummary } from "@/lib/records";
import { localeTag } from "@/strings";

export const UNBOUND = "__unbound__";
export const ALL = "__all__";

export interface ConversationGroup {
  key: string;
  conversations: ConversationSummary[];
}

// The unarchived conversations grouped by working folder. Groups are made in the order their keys
// first occur and keep list order inside; then ordered by their first conversation's updatedAtMs,
// newest first and stable, with the unbound group last; then filtered.
export function groupConversations(
  list: ConversationSummary[],
  filter: string,
): ConversationGroup[] {
  const groups = new Map<string, ConversationGroup>();
  for (const c of list) {
    if (c.archived) {
      continue;
    }
    const key = c.workdirOverride ?? UNBOUND;
    let group = groups.get(key);
    if (!group) {
      group = { key, conversations: [] };
      groups.set(key, group);
    }
    group.conversations.push(c);
  }
  const first = (g: ConversationGroup) => g.conversations[0]?.updatedAtMs ?? 0;
  const ordered = [...groups.values()].sort((a, b) => {
    if ((a.key === UNBOUND) !== (b.key === UNBOUND)) {
      return a.key === UNBOUND ? 1 : -1;
    }
    return first(b) - first(a);
  });
  return filter === ALL ? ordered : ordered.filter((g) => g.key === filter);
}

// Hour and minute on a 24-hour clock, whatever the day.
export function rowTime(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(localeTag(locale), {
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(new Date(ms));
}

// The directory filter's popup: 224 px wide, 8 px inside the window, 4 px under the trigger.
export const FILTER_POPUP_WIDTH = 224;

export function filterPopupPlace(
  trigger: { left: number; bottom: number },
  windowWidth: number,
): { left: number; top: number } {
  return {
    left: Math.max(8, Math.min(trigger.left, windowWidth - FILTER_POPUP_WIDTH - 8)),
    top: trigger.bottom + 4,
  };
}
