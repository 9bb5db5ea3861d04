import { useSyncExternalStore } from "react";

// The composer's texts, one per conversation and one for the new chat, kept outside the page's
// state: a keystroke then draws the composer alone, not the whole page with its long chat and
// terminal.
export class DraftBook {
  private readonly texts = new Map<string, string>();
  private readonly listeners = new Set<() => void>();

  get(key: string): string {
    return this.texts.get(key) ?? "";
  }

  set(key: string, text: string): void {
    if (this.get(key) === text) {
      return;
    }
    this.texts.set(key, text);
    for (const listener of [...this.listeners]) {
      listener();
    }
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

// The draft of `key`, drawn again when it changes.
export function useDraft(book: DraftBook, key: string): string {
  return useSyncExternalStore(book.subscribe, () => book.get(key));
}
