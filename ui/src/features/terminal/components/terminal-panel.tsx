import { observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type UIEvent,
} from "react";
import { Button } from "@/components/ui/button";
import { scrollForKey } from "@/components/ui/key-scroll";
import type { AgentTerminal, OutputLine } from "@/lib/records";
import { plainLine } from "@/lib/control-text";
import { joinClasses } from "@/lib/join-classes";
import { TERMINAL_TEXT, useI18n } from "@/strings";

export interface TerminalPanelProps {
  terminal: AgentTerminal | null;
  agentName: string;
  onClear: () => void;
  onCollapse: () => void;
}

// An echoed prompt ("system" starting with "> ") is drawn after the prompt sign; every other
// line keeps its text and is marked by its type and by the device it came from. The text is drawn
// as a terminal leaves it: without control sequences, a progress bar in its last state.
export const TerminalLine = memo(TerminalLineOf, (a, b) => sameLine(a.line, b.line));

// Each read of the terminals brings new objects for the same lines.
function sameLine(a: OutputLine, b: OutputLine): boolean {
  return a === b || (a.id === b.id && a.text === b.text && a.type === b.type);
}

function TerminalLineOf({ line }: { line: OutputLine }) {
  const text = plainLine(line.text);
  if (line.type === "system" && text.startsWith("> ")) {
    return (
      <div className="output-line system user-input select-text">
        <span className="prompt-prefix">{TERMINAL_TEXT.prompt}</span>
        {text.slice(2)}
      </div>
    );
  }
  return (
    <div
      className={joinClasses(
        "output-line select-text",
        line.type,
        text.includes("[iOS]") && "source-ios",
        text.includes("[Watch]") && "source-watch",
      )}
    >
      {text}
    </div>
  );
}

// Until the output area is measured (and where it cannot be), the log draws as if it were this
// large.
const INITIAL_RECT = { width: 640, height: 600 };
// 12px type at a line height of 1.5 and half a pixel above and below.
const LINE_HEIGHT = 19;
// The monospace type's advance, about 7.2 px a character, and the log's side padding.
const CHAR_WIDTH = 7.2;
const SIDE_PADDING = 28;

// The height of a line until it is drawn and measured: a line longer than the log is wide wraps,
// so a 4 KB line is estimated as the forty-odd rows it takes, not one. Were it one, a jump to the
// newest line would draw dozens of such lines to fill a view that two of them fill.
export function lineEstimate(text: string, width: number): number {
  const perRow = Math.max(20, Math.floor((width - SIDE_PADDING) / CHAR_WIDTH));
  return LINE_HEIGHT * Math.max(1, Math.ceil(text.length / perRow));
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
  // The log's width as last reported, for the estimates.
  const width = useRef(INITIAL_RECT.width);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualizer is read during render by design
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller,
    estimateSize: (i) => lineEstimate(lines[i]?.text ?? "", width.current),
    getItemKey: keyOf,
    overscan: 6,
    initialRect: INITIAL_RECT,
    // A scroll draws the rows in the next render, not inside the scroll event.
    useFlushSync: false,
    observeElementRect: (instance, report) =>
      observeElementRect(instance, (rect) => {
        const shown = rect.width === 0 && rect.height === 0 ? INITIAL_RECT : rect;
        width.current = shown.width;
        report(shown);
      }),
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

// Whether the area shows its last pixel.
function atBottom(el: HTMLElement): boolean {
  return el.scrollHeight - el.clientHeight - el.scrollTop <= 1;
}

// Moves to the newest line at once (never smoothly: the rows measured meanwhile would move the
// goal under a scroll that is still on its way). Only when not there already: each scroll makes
// the list draw again.
function jumpToBottom(el: HTMLElement | null) {
  if (!el || atBottom(el)) {
    return;
  }
  if (typeof el.scrollTo === "function") {
    el.scrollTo({ top: el.scrollHeight, behavior: "instant" });
  } else {
    el.scrollTop = el.scrollHeight;
  }
}

function jumpToTop(el: HTMLElement | null) {
  if (el && el.scrollTop !== 0) {
    el.scrollTop = 0;
  }
}

// A scroll this soon after the user's wheel, touch or key is the user's.
const GESTURE_MS = 500;

// Keeps the output area at its newest line while the user has not scrolled up: when it opens,
// when another agent's log takes its place, on every stored list and while the rows near the
// bottom are measured. A scroll of the user's that leaves the bottom lets the area stay where
// the user put it; one back to the bottom follows the newest line again. Returns the area's
// handlers.
function useNewestLine(output: HTMLDivElement | null, terminal: AgentTerminal | null) {
  const pinned = useRef(true);
  const gestureAt = useRef(-Infinity);
  const pressed = useRef(false);
  const agent = useRef(terminal?.agentId);
  const empty = !terminal || terminal.outputLines.length === 0;
  useLayoutEffect(() => {
    if (agent.current !== terminal?.agentId) {
      agent.current = terminal?.agentId;
      pinned.current = true;
    }
    // The empty log's greeting is taller than a small panel: it is read from its first line.
    if (empty) {
      jumpToTop(output);
    } else if (pinned.current) {
      jumpToBottom(output);
    }
  }, [terminal, output, empty]);
  useEffect(() => {
    const list = output?.firstElementChild;
    if (!output || !list || empty || typeof ResizeObserver === "undefined") {
      return;
    }
    const observer = new ResizeObserver(() => {
      if (pinned.current) {
        jumpToBottom(output);
      }
    });
    observer.observe(list);
    return () => observer.disconnect();
  }, [output, empty]);
  const gesture = () => {
    gestureAt.current = performance.now();
  };
  return {
    onWheel: gesture,
    onTouchMove: gesture,
    // PageUp and Home (and the up arrow) leave the newest line, End follows it again.
    onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
      gesture();
      const way = output ? scrollForKey(event, output) : null;
      if (way === "up" || (way === null && event.key === "ArrowUp")) {
        pinned.current = false;
      } else if (way === "end") {
        pinned.current = true;
      }
    },
    // A drag of the scrollbar may end outside the area.
    onPointerDown: () => {
      pressed.current = true;
      gesture();
      const up = () => {
        pressed.current = false;
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", up);
      };
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", up);
    },
    onScroll: (event: UIEvent<HTMLDivElement>) => {
      const el = event.currentTarget;
      if (atBottom(el)) {
        pinned.current = true;
      } else if (pressed.current || performance.now() - gestureAt.current < GESTURE_MS) {
        pinned.current = false;
      }
    },
  };
}

// The current agent's output log, kept at its newest line until the user scrolls up.
export const TerminalPanel = memo(function TerminalPanel({
  terminal,
  agentName,
  onClear,
  onCollapse,
}: TerminalPanelProps) {
  const { t } = useI18n();
  const [output, setOutput] = useState<HTMLDivElement | null>(null);
  const follow = useNewestLine(output, terminal);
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
          {...follow}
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
