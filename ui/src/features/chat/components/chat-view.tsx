import { ArrowUp } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";

export interface ChatViewMessage {
  id: string;
  role: string;
  text: string;
  createdAtMs?: number;
}

export interface ChatViewProps {
  messages: ChatViewMessage[];
  agentName: string;
  isBusy: boolean;
  draft: string;
  onDraftChange: (text: string) => void;
  onSend: (text: string) => void;
  composerTopBar: ReactNode;
  composerToolbar: ReactNode;
}

// Messages as plain text and a bare composer box; markdown, scrolling rules and the full
// composer come with the chat view's and the composer's own work.
export function ChatView({
  messages,
  agentName,
  isBusy,
  draft,
  onDraftChange,
  onSend,
  composerTopBar,
  composerToolbar,
}: ChatViewProps) {
  const { t } = useI18n();
  const [composing, setComposing] = useState(false);
  const send = () => {
    const text = draft.trim();
    if (text) {
      onSend(text);
      onDraftChange("");
    }
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
        {messages.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <p className="text-sm font-medium">{t("chat.standby", { agent: agentName })}</p>
            <p className="text-xs text-muted-foreground">{t("chat.landingHint")}</p>
          </div>
        ) : (
          <ul className="flex flex-col gap-3">
            {messages.map((m) => (
              <li
                key={m.id}
                className={joinClasses(
                  "max-w-[80%] rounded-lg px-3 py-2 text-sm whitespace-pre-wrap select-text",
                  m.role === "user" ? "self-end bg-secondary" : "self-start",
                  m.role === "error" && "text-warning",
                )}
              >
                {m.text}
              </li>
            ))}
          </ul>
        )}
        {isBusy && (
          <p className="mt-3 flex items-center gap-2 text-xs text-muted-foreground">
            <span className="thinking-dot" />
            {t("chat.thinking", { agent: agentName })}
          </p>
        )}
      </div>
      <div className="relative z-[var(--z-composer)] bg-background px-4 pb-3">
        <div className="rounded-xl border border-input-border bg-input-field shadow-panel">
          {composerTopBar}
          <textarea
            value={draft}
            placeholder={t("chat.placeholder", { agent: agentName })}
            onChange={(e) => onDraftChange(e.target.value)}
            onCompositionStart={() => setComposing(true)}
            onCompositionEnd={() => setComposing(false)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !composing) {
                e.preventDefault();
                send();
              }
            }}
            className="block h-16 w-full resize-none bg-transparent px-3 py-2 font-mono text-xs select-text placeholder:text-muted-foreground"
          />
          <div className="flex items-center gap-1 px-2 pb-2">
            {composerToolbar}
            <Button
              size="icon"
              className="ml-1 h-7 w-7 rounded-full"
              title={t("chat.sendTitle")}
              aria-label={t("chat.send")}
              disabled={!draft.trim()}
              onClick={send}
            >
              <ArrowUp />
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
