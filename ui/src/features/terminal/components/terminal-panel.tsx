import { Button } from "@/components/ui/button";
import type { AgentTerminal } from "@/lib/records";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";

export interface TerminalPanelProps {
  terminal: AgentTerminal | null;
  agentName: string;
  onClear: () => void;
  onCollapse: () => void;
}

// The current agent's lines; following new lines and the empty screen come with the terminal's
// own work.
export function TerminalPanel({ terminal, agentName, onClear, onCollapse }: TerminalPanelProps) {
  const { t } = useI18n();
  return (
    <section className="flex h-56 shrink-0 flex-col border-t border-border bg-card">
      <div className="flex h-8 shrink-0 items-center gap-1 border-b border-border px-3">
        <span className="text-[10px] font-semibold tracking-wide text-muted-foreground uppercase">
          {t("bar.terminalOf", { agent: agentName })}
        </span>
        <Button
          variant="ghost"
          size="sm"
          className="ml-auto h-6 px-2 text-[11px]"
          onClick={onClear}
        >
          {t("common.clear")}
        </Button>
        <Button variant="ghost" size="sm" className="h-6 px-2 text-[11px]" onClick={onCollapse}>
          {t("common.collapse")}
        </Button>
      </div>
      <div className="terminal-output panel-scroll">
        {(terminal?.outputLines ?? []).map((line) => (
          <div key={line.id} className={joinClasses("output-line select-text", line.type)}>
            {line.text}
          </div>
        ))}
      </div>
    </section>
  );
}
