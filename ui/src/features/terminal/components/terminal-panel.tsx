import { observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import { Button } from "@/components/ui/button";
import { scrollForKey } from "@/components/ui/key-scroll";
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
export const TerminalLine = memo(TerminalLineOf, (a, b) => sameLine(a.line, b.line));

// Each read of the terminals brings new objects for the same lines.
function sameLine(a: OutputLine, b: OutputLine): boolean {
  return a === b || (a.id === b.id && a.text === b.text && a.type === b.type);
}

function TerminalLineOf({ line }: { line: OutputLine }) {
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

// Until the output area is measured (and where it cannot be), the log draws as if it were this
// large.
const INITIAL_RECT = { width: 640, height: 600 };
// 12px type at a line height of 1.5 and half a pixel above and below.
const LINE_HEIGHT = 19;

// Scrolls only when not there already: each scroll makes the list draw again.
function toBottom(el: HTMLElement | null) {
  if (el && el.scrollHeight - el.clientHeight - el.scrollTop > 1) {
    el.scrollTop = el.scrollHeight;
  }
}

// The lines, only those near the view drawn; a line that wraps is measured once drawn.
const TerminalLines = memo(function TerminalLines({
  lines,
  scroller,
}: {
  lines: OutputLine[];
  scroller: HTMLElement | null;
}) {
  // Of fixed identity while the lines stay: a new one makes the virtualizer lay out every line
  // again.
  const keyOf = useCallback((i: number) => lines[i]?.id ?? i, [lines]);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualizer is read during render by design
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller,
    estimateSize: () => LINE_HEIGHT,
    getItemKey: keyOf,
    overscan: 6,
    initialRect: INITIAL_RECT,
    // A scroll draws the rows in the next render, not inside the scroll event.
    useFlushSync: false,
    observeElementRect: (instance, report) =>
      observeElementRect(instance, (rect) =>
        report(rect.width === 0 && rect.height === 0 ? INITIAL_RECT : rect),
      ),
  });
  return (
    <div
      className="relative"
      style={{ height: `${virtualizer.getTotalSize()}px` }}
      data-testid="terminal-lines"
    >
      {virtualizer.getVirtualItems().map((item) => {
        const line = lines[item.index];
        return line ? (
          <div
            key={item.key}
            data-index={item.index}
            ref={virtualizer.measureElement}
            className="absolute top-0 left-0 w-full"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            <TerminalLine line={line} />
          </div>
        ) : null;
      })}
    </div>
  );
});

// The output area's keys: PageUp and Home (and the up arrow) leave the newest line, End follows
// it again.
function useTerminalKeys(output: HTMLElement | null, pinnedRef: { current: boolean }) {
  return useCallback(
    (event: KeyboardEvent<HTMLDivElement>) => {
      if (!output) {
        return;
      }
      const way = scrollForKey(event, output);
      if (way === "up" || (way === null && event.key === "ArrowUp")) {
        pinnedRef.current = false;
      } else if (way === "end") {
        pinnedRef.current = true;
      }
    },
    [output, pinnedRef],
  );
}

// The current agent's output log. It shows the newest line each time the main view stores a
// terminal list and when it opens, and stays there while the lines near the bottom are
// measured, until the user scrolls.
export const TerminalPanel = memo(function TerminalPanel({
  terminal,
  agentName,
  onClear,
  onCollapse,
}: TerminalPanelProps) {
  const { t } = useI18n();
  const [output, setOutput] = useState<HTMLDivElement | null>(null);
  const pinned = useRef(true);
  useLayoutEffect(() => {
    pinned.current = true;
    toBottom(output);
  }, [terminal, output]);
  const empty = !terminal || terminal.outputLines.length === 0;
  useEffect(() => {
    const list = output?.firstElementChild;
    if (!output || !list || empty || typeof ResizeObserver === "undefined") {
      return;
    }
    const observer = new ResizeObserver(() => {
      if (pinned.current) {
        toBottom(output);
      }
    });
    observer.observe(list);
    return () => observer.disconnect();
  }, [output, empty]);
  const release = () => {
    pinned.current = false;
  };
  const onKeyDown = useTerminalKeys(output, pinned);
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
        <div
          ref={setOutput}
          role="region"
          aria-label={t("bar.terminalOf", { agent: agentName })}
          tabIndex={0}
          className="terminal-output panel-scroll ring-inset"
          data-testid="terminal-output"
          onWheel={release}
          onTouchMove={release}
          onMouseDown={release}
          onKeyDown={onKeyDown}
        >
          {terminal.outputLines.length === 0 ? (
            <div className="terminal-empty">
              <div className="prompt">{TERMINAL_TEXT.prompt}</div>
              <div className="hint">{TERMINAL_TEXT.waiting}</div>
              <div className="hint-dim">{TERMINAL_TEXT.fromDevices}</div>
              <div className="divider">{TERMINAL_TEXT.divider}</div>
            </div>
          ) : (
            <TerminalLines lines={terminal.outputLines} scroller={output} />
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
});
