import { ArrowUp } from "lucide-react";
import { useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { ON_FILL_RING } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";
import { useFittedHeight } from "./use-fitted-height";

export interface ComposerProps {
  draft: string;
  onDraftChange: (text: string) => void;
  // Called with the trimmed text; the draft is emptied first.
  onSend: (text: string) => void;
  isBusy: boolean;
  agentName: string;
  topBar: ReactNode;
  toolbar: ReactNode;
  // Given the text box, for focus that comes back to the chat.
  boxRef?: RefObject<HTMLTextAreaElement | null>;
}

// The folder bar, the text box (Enter sends unless Shift is held or an input method is
// composing) and the toolbar with the send button.
export function Composer({
  draft,
  onDraftChange,
  onSend,
  isBusy,
  agentName,
  topBar,
  toolbar,
  boxRef,
}: ComposerProps) {
  const { t } = useI18n();
  const composing = useRef(false);
  const ownBox = useRef<HTMLTextAreaElement>(null);
  const box = boxRef ?? ownBox;
  useFittedHeight(box, draft);
  const canSend = draft.trim() !== "" && !isBusy;
  const send = () => {
    const text = draft.trim();
    if (!text || isBusy) {
      return;
    }
    onDraftChange("");
    onSend(text);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) {
      return;
    }
    // keyCode 229 is the key that confirms an input-method candidate in some engines.
    if (composing.current || e.nativeEvent.isComposing || e.keyCode === 229) {
      return;
    }
    e.preventDefault();
    send();
  };
  return (
    <div>
      {topBar}
      <div className="rounded-2xl border border-input-border bg-input-field shadow-panel focus-within:border-primary/45">
        <textarea
          ref={box}
          value={draft}
          rows={2}
          placeholder={t("chat.placeholder", { agent: agentName })}
          onChange={(e) => onDraftChange(e.target.value)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKeyDown}
          className="block max-h-[11rem] min-h-[72px] w-full resize-none bg-transparent px-4 pt-3.5 pb-1.5 font-mono text-sm select-text placeholder:text-muted-foreground"
        />
        <div className="flex items-center gap-1 px-2 pb-2">
          <div className="flex min-w-0 flex-1 items-center gap-0.5">{toolbar}</div>
          <button
            type="button"
            aria-label={t("chat.send")}
            title={t("chat.sendTitle")}
            disabled={!canSend}
            onClick={send}
            className={joinClasses(
              "ml-1 flex h-8 w-8 shrink-0 items-center justify-center rounded-full",
              canSend
                ? `bg-primary text-primary-foreground shadow-sm hover:bg-primary/90 ${ON_FILL_RING}`
                : "cursor-not-allowed bg-muted text-muted-foreground/60",
            )}
          >
            <ArrowUp size={16} strokeWidth={2.4} />
          </button>
        </div>
      </div>
    </div>
  );
}
