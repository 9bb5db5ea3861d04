import { Feather } from "lucide-react";
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { useI18n, messageTime } from "@/strings";
import { MarkdownMessage } from "./markdown-message";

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
  // The composer (with its folder bar and toolbar) drawn at the bottom in the content column.
  composer: ReactNode;
}

// The centred content column shared by the messages, the thinking row and the composer.
export const CONTENT_COLUMN = "mx-auto w-full max-w-[46rem] px-3 sm:px-4";

export function ChatLanding({ agentName }: { agentName: string }) {
  const { t } = useI18n();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
      <Feather size={44} strokeWidth={1.5} className="text-primary/80" aria-hidden="true" />
      <h2 className="text-[2.25rem] leading-tight font-semibold">
        {t("chat.standby", { agent: agentName })}
      </h2>
      <p className="text-sm text-muted-foreground">{t("chat.landingHint")}</p>
    </div>
  );
}

export function MessageList({
  messages,
  isStreaming,
}: {
  messages: ChatViewMessage[];
  isStreaming: boolean;
}) {
  const { t, locale } = useI18n();
  return (
    <ul className="flex flex-col" data-testid="message-list">
      {messages.map((m, i) => {
        if (m.role === "user") {
          return (
            <li key={m.id} className="mb-4 flex flex-col items-end" data-role="user">
              {m.createdAtMs ? (
                <div className="mb-1 flex items-center gap-1.5 text-[10px] text-muted-foreground">
                  <span>{messageTime(m.createdAtMs, locale)}</span>
                  <span className="flex h-5 w-5 items-center justify-center rounded-full bg-primary/15 text-[9px] text-primary">
                    {t("chat.me")}
                  </span>
                </div>
              ) : null}
              <div className="max-w-[85%] rounded-2xl rounded-br-md bg-secondary px-3.5 py-2 text-sm leading-relaxed break-words whitespace-pre-wrap text-secondary-foreground select-text">
                {m.text}
              </div>
            </li>
          );
        }
        if (m.role === "error") {
          return (
            <li
              key={m.id}
              data-role="error"
              className="mb-3 font-mono text-xs break-all whitespace-pre-wrap text-warning select-text"
            >
              {m.text}
            </li>
          );
        }
        if (m.role === "system") {
          return (
            <li
              key={m.id}
              data-role="system"
              className="mb-3 text-center text-[10px] text-muted-foreground/70 select-text"
            >
              {m.text}
            </li>
          );
        }
        const last = i === messages.length - 1;
        return (
          <li key={m.id} className="mb-5" data-role="assistant">
            <MarkdownMessage
              text={m.text}
              size={14}
              isStreaming={isStreaming && last && m.role === "assistant"}
            />
          </li>
        );
      })}
    </ul>
  );
}

export function ChatView({ messages, agentName, isBusy, composer }: ChatViewProps) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const lastRole = messages[messages.length - 1]?.role;
  const streaming = isBusy && lastRole === "assistant";
  const thinking = isBusy && (messages.length === 0 || lastRole !== "assistant");

  // Any change of what is shown brings the newest content into view; a re-read that changes
  // nothing does not move the view.
  const shown = messages.map((m) => `${m.id}\u0000${m.text}`).join("\u0001");
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) {
      el.scrollTop = el.scrollHeight;
    }
  }, [shown, thinking]);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div ref={scroller} className="panel-scroll min-h-0 flex-1 overflow-y-auto">
        {messages.length === 0 && !thinking ? (
          <ChatLanding agentName={agentName} />
        ) : (
          <div className={`${CONTENT_COLUMN} pt-4 pb-2`}>
            <MessageList messages={messages} isStreaming={streaming} />
            {thinking && (
              <p className="flex items-center gap-2 text-xs text-muted-foreground">
                <span className="thinking-dot" />
                {t("chat.thinking", { agent: agentName })}
              </p>
            )}
          </div>
        )}
      </div>
      <div className="relative z-[var(--z-composer)] shrink-0 bg-background pb-3">
        <div className={CONTENT_COLUMN}>{composer}</div>
      </div>
    </div>
  );
}
