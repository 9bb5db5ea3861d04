import { useLayoutEffect, useRef } from "react";
import { Button } from "@/components/ui/button";
import type { AgentTerminal, OutputLine } from "@/lib/records";
import { joinClasses } from "@/lib/join-classes";
import { TERMINAL_TEXT, useI18n } from "@/strings";

export interface TerminalPanelProps {
  terminal: AgentTerminal | null;
  agentName: string;
  onClear: () => void;
  onCollapse: () => void;
}

// An echoed prompt ("system" starting with "> ") is drawn after the prompt sign; every other
// line keeps its text and is marked by its type and by the device it came from.
export function TerminalLine({ line }: { line: OutputLine }) {
  if (line.type === "system" && line.text.startsWith("> ")) {
    return (
      <div className="output-line system user-input select-text">
        <span className="prompt-prefix">{TERMINAL_TEXT.prompt}</span>
        {line.text.slice(2)}
      </div>
    );
  }
  return (
    <div
      className={joinClasses(
        "output-line select-text",
        line.type,
        line.text.includes("[iOS]") && "source-ios",
        line.text.includes("[Watch]") && "source-watch",
      )}
    >
      {line.text}
    </div>
  );
}

// The current agent's output log. It shows the newest line each time the main view stores a
// terminal list (a new record every time) and when it opens.
export function TerminalPanel({ terminal, agentName, onClear, onCollapse }: TerminalPanelProps) {
  const { t } = useI18n();
  const output = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = output.current;
    if (el) {
      el.scrollTop = el.scrollHeight;
    }
  }, [terminal]);
  return (
    <section
      className="flex h-56 shrink-0 flex-col border-t border-border bg-card"
      data-testid="terminal-panel"
    >
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-3">
        <span className="min-w-0 flex-1 truncate text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase">
          {t("bar.terminalOf", { agent: agentName })}
        </span>
        <Button variant="ghost" size="sm" className="h-6 px-2 text-[11px]" onClick={onClear}>
          {t("common.clear")}
        </Button>
        <Button variant="ghost" size="sm" className="h-6 px-2 text-[11px]" onClick={onCollapse}>
          {t("common.collapse")}
        </Button>
      </div>
      {terminal ? (
        <div ref={output} className="terminal-output panel-scroll" data-testid="terminal-output">
          {terminal.outputLines.length === 0 ? (
            <div className="terminal-empty">
              <div className="prompt">{TERMINAL_TEXT.prompt}</div>
              <div className="hint">{TERMINAL_TEXT.waiting}</div>
              <div className="hint-dim">{TERMINAL_TEXT.fromDevices}</div>
              <div className="divider">{TERMINAL_TEXT.divider}</div>
            </div>
          ) : (
            terminal.outputLines.map((line) => <TerminalLine key={line.id} line={line} />)
          )}
          <div className="blinking-cursor">{TERMINAL_TEXT.cursor}</div>
          <div className="scanline-overlay" />
        </div>
      ) : (
        <div className="no-agent-placeholder font-mono">
          <div className="prompt">{TERMINAL_TEXT.prompt}</div>
          <div className="message">{TERMINAL_TEXT.noAgents}</div>
          <div className="hint">{TERMINAL_TEXT.install}</div>
        </div>
      )}
    </section>
  );
}
