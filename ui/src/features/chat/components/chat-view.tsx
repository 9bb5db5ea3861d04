import { Feather } from "lucide-react";
import { observeElementRect, useVirtualizer } from "@tanstack/react-virtual";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
} from "react";
import { PlainTexts } from "@/lib/control-text";
import { scrollForKey } from "@/components/ui/key-scroll";
import { useI18n, messageTime } from "@/strings";
import { charsPerLine, estimatedBlocks, estimatedHeight, messageBlocks } from "../lib/blocks";
import { MarkdownWarmUp } from "./warm-up";
import { MarkdownBlocks, ScrollRoot } from "./markdown-message";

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

// Messages longer than this many blocks are drawn in pieces of at most this many blocks, each a
// row of its own, so a long reply is drawn only near the view.
const PIECE_BLOCKS = 4;

// A piece also ends once it holds this many characters, so a piece of long blocks (a dump of
// 4 KB lines, each a block of its own, or a long code block) lays out no more text than a piece
// of prose does.
const PIECE_CHARS = 4_000;

// Where each piece of a long reply begins. Only the last block grows while a reply streams, and
// a piece ends before the block that would follow its limit, so the pieces before it never move.
export function pieceStarts(blocks: readonly string[]): number[] {
  const starts = [0];
  let count = 0;
  let chars = 0;
  blocks.forEach((block, k) => {
    if (k > 0 && (count >= PIECE_BLOCKS || chars >= PIECE_CHARS)) {
      starts.push(k);
      count = 0;
      chars = 0;
    }
    count++;
    chars += block.length;
  });
  return starts;
}

// Replies at least this long are drawn in pieces.
const SPLIT_FROM = 24_000;

export type Row =
  | { kind: "message"; key: string; message: ChatViewMessage; estimate: number }
  | {
      kind: "reply";
      key: string;
      message: ChatViewMessage;
      streaming: boolean;
      estimate: number;
    }
  | {
      kind: "blocks";
      key: string;
      blocks: string[];
      gap: number;
      last: boolean;
      streaming: boolean;
      estimate: number;
    };

// What a row draws around its text (see MessageRow), in pixels.
const REPLY_PAD = 20;
const NOTE_PAD = 12;
const BUBBLE_PAD = 16 + 16;
const TIME_LINE = 24;
const BUBBLE_WIDTH = 0.85;

// The estimate of a whole message, kept by its id while its length stays: the rows are made
// again on every streamed step, and most messages do not change meanwhile.
const wholeEstimates = new Map<string, { length: number; chars: number; height: number }>();

function wholeEstimate(m: ChatViewMessage, chars: number): number {
  const held = wholeEstimates.get(m.id);
  if (held && held.length === m.text.length && held.chars === chars) {
    return held.height;
  }
  let height: number;
  if (m.role === "user") {
    height =
      estimatedHeight(m.text, Math.floor(chars * BUBBLE_WIDTH) - 4) +
      BUBBLE_PAD +
      (m.createdAtMs ? TIME_LINE : 0);
  } else if (m.role === "error" || m.role === "system") {
    height = estimatedHeight(m.text, chars) + NOTE_PAD;
  } else {
    height = estimatedHeight(m.text, chars) + REPLY_PAD;
  }
  if (wholeEstimates.size > 4000) {
    wholeEstimates.clear();
  }
  wholeEstimates.set(m.id, { length: m.text.length, chars, height });
  return height;
}

// The rows of a long reply as they were last made, kept by the reply's id.
export interface HeldRows {
  text: string;
  chars: number;
  streaming: boolean;
  owner: string;
  // Where each row's piece starts among the reply's blocks.
  starts: number[];
  rows: Row[];
}

// `held`: the rows of the long replies last time, which it then holds for these messages. A
// streamed step makes the rows of the streaming reply alone again, and keeps each of its rows
// whose blocks are the ones before, so that piece is not drawn again.
export function rowsOf(
  messages: ChatViewMessage[],
  isStreaming: boolean,
  chars: number,
  held: Map<string, HeldRows>,
): Row[] {
  const rows: Row[] = [];
  const before = new Map(held);
  held.clear();
  messages.forEach((m, i) => {
    if (m.role === "user" || m.role === "error" || m.role === "system") {
      rows.push({ kind: "message", key: m.id, message: m, estimate: wholeEstimate(m, chars) });
      return;
    }
    const streaming = isStreaming && i === messages.length - 1 && m.role === "assistant";
    if (m.text.length < SPLIT_FROM) {
      // Short enough to be one row: cut into blocks only once it is drawn.
      rows.push({
        kind: "reply",
        key: m.id,
        message: m,
        streaming,
        estimate: wholeEstimate(m, chars),
      });
      return;
    }
    // The last reply's pieces are keyed by their place: the stored reply that takes the streamed
    // one's place keeps its drawn and measured rows.
    const owner = i === messages.length - 1 ? "\u0001last" : m.id;
    const last = before.get(m.id);
    if (
      last &&
      last.text === m.text &&
      last.chars === chars &&
      last.streaming === streaming &&
      last.owner === owner
    ) {
      held.set(m.id, last);
      for (const row of last.rows) {
        rows.push(row);
      }
      return;
    }
    const made: Row[] = [];
    const { blocks, heights, gaps } = estimatedBlocks(m.id, m.text, chars);
    const starts = pieceStarts(blocks);
    starts.forEach((at, p) => {
      const end = starts[p + 1] ?? blocks.length;
      const gap = gaps[at] ?? 0;
      const lastPiece = p === starts.length - 1;
      let estimate = gap * 16 + (lastPiece ? REPLY_PAD : 0);
      for (let k = at; k < end; k++) {
        estimate += (heights[k] ?? 0) + (k > at ? (gaps[k] ?? 0) * 16 : 0);
      }
      // A piece that starts where it did and holds the same blocks keeps its row; nothing of it
      // is made again.
      const kept = last?.owner === owner && last.starts[p] === at ? last.rows[p] : undefined;
      if (
        kept?.kind === "blocks" &&
        kept.gap === gap &&
        kept.last === lastPiece &&
        kept.streaming === streaming &&
        kept.estimate === estimate &&
        kept.blocks.length === end - at &&
        kept.blocks.every((block, i) => block === blocks[at + i])
      ) {
        made.push(kept);
        return;
      }
      made.push({
        kind: "blocks",
        key: `${owner}\u0000${at}`,
        blocks: blocks.slice(at, end),
        gap,
        last: lastPiece,
        streaming,
        estimate,
      });
    });
    held.set(m.id, { text: m.text, chars, streaming, owner, starts, rows: made });
    for (const row of made) {
      rows.push(row);
    }
  });
  return rows;
}

// One reply drawn whole.
function Reply({ message, streaming }: { message: ChatViewMessage; streaming: boolean }) {
  const blocks = useMemo(() => messageBlocks(message.id, message.text), [message.id, message.text]);
  return <MarkdownBlocks blocks={blocks} size={14} isStreaming={streaming} />;
}

const MessageRow = memo(function MessageRow({ row }: { row: Row }) {
  const { t, locale } = useI18n();
  if (row.kind === "reply") {
    return (
      <div data-role="assistant" className="pb-5">
        <Reply message={row.message} streaming={row.streaming} />
      </div>
    );
  }
  if (row.kind === "blocks") {
    return (
      <div
        data-role="assistant"
        className={row.last ? "pb-5" : undefined}
        style={row.gap ? { paddingTop: `${row.gap}rem` } : undefined}
      >
        <MarkdownBlocks
          blocks={row.blocks}
          size={14}
          isStreaming={row.streaming}
          growsAtEnd={row.streaming && row.last}
        />
      </div>
    );
  }
  const m = row.message;
  if (m.role === "user") {
    return (
      <div className="flex flex-col items-end pb-4" data-role="user">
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
      </div>
    );
  }
  if (m.role === "error") {
    return (
      <div
        data-role="error"
        className="pb-3 font-mono text-xs break-all whitespace-pre-wrap text-warning select-text"
      >
        {m.text}
      </div>
    );
  }
  return (
    <div
      data-role="system"
      className="pb-3 text-center text-[10px] text-muted-foreground/91 select-text"
    >
      {m.text}
    </div>
  );
});

// Until the scrolling element is measured (and where it cannot be), the list draws as if it
// were this large.
const INITIAL_RECT = { width: 736, height: 1400 };

// The messages in order, only those near the view drawn; each row is measured once drawn.
export const MessageList = memo(function MessageList({
  messages,
  isStreaming,
  scroller,
}: {
  messages: ChatViewMessage[];
  isStreaming: boolean;
  scroller: HTMLElement | null;
}) {
  const top = useRef<HTMLUListElement>(null);
  const [offset, setOffset] = useState(0);
  const [width, setWidth] = useState(INITIAL_RECT.width);
  useLayoutEffect(() => {
    const list = top.current;
    if (!list || !scroller) {
      return;
    }
    setOffset(list.offsetTop);
    const measure = () => {
      if (list.clientWidth > 0) {
        setWidth(list.clientWidth);
      }
    };
    measure();
    if (typeof ResizeObserver === "undefined") {
      return;
    }
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    return () => observer.disconnect();
  }, [scroller]);
  const chars = charsPerLine(width);
  const [heldRows] = useState(() => new Map<string, HeldRows>());
  const rows = useMemo(
    () => rowsOf(messages, isStreaming, chars, heldRows),
    [messages, isStreaming, chars, heldRows],
  );
  // Of fixed identity while the rows stay: a new one makes the virtualizer lay out every row
  // again.
  const keyOf = useCallback((i: number) => rows[i]?.key ?? i, [rows]);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualizer is read during render by design
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller,
    estimateSize: (i) => rows[i]?.estimate ?? 40,
    getItemKey: keyOf,
    overscan: 2,
    scrollMargin: offset,
    // A chat opens at its newest message: the rows drawn first are the last ones.
    initialOffset: (instance) =>
      Math.max(
        0,
        rows.reduce((sum, row) => sum + row.estimate, offset) -
          (instance.scrollRect?.height ?? INITIAL_RECT.height),
      ),
    initialRect: INITIAL_RECT,
    // A scroll draws the rows in the next render, not inside the scroll event.
    useFlushSync: false,
    observeElementRect: (instance, report) =>
      observeElementRect(instance, (rect) =>
        report(rect.width === 0 && rect.height === 0 ? INITIAL_RECT : rect),
      ),
  });
  const items = virtualizer.getVirtualItems();
  return (
    <ul
      ref={top}
      className="relative"
      style={{ height: `${virtualizer.getTotalSize()}px` }}
      data-testid="message-list"
    >
      {items.map((item) => {
        const row = rows[item.index];
        return row ? (
          <li
            key={item.key}
            data-index={item.index}
            ref={virtualizer.measureElement}
            className="absolute top-0 left-0 w-full"
            style={{ transform: `translateY(${item.start - offset}px)` }}
          >
            <MessageRow row={row} />
          </li>
        ) : null;
      })}
    </ul>
  );
});

// Scrolls only when not there already: each scroll makes the list draw again.
function toBottom(scroller: HTMLElement | null) {
  if (scroller && scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop > 1) {
    scroller.scrollTop = scroller.scrollHeight;
  }
}

// The message area's keys: PageUp and Home (and the up arrow) leave the newest message, End
// follows it again.
function useMessageKeys(scroller: HTMLElement | null, pinnedRef: { current: boolean }) {
  return useCallback(
    (event: ReactKeyboardEvent<HTMLDivElement>) => {
      if (!scroller) {
        return;
      }
      const way = scrollForKey(event, scroller);
      if (way === "up" || (way === null && event.key === "ArrowUp")) {
        pinnedRef.current = false;
      } else if (way === "end") {
        pinnedRef.current = true;
      }
    },
    [scroller, pinnedRef],
  );
}

// The message area: the landing, or the list with the thinking row under it. Whenever what is
// shown changes it brings the newest content into view, and keeps it there while the rows near
// the bottom are measured, until the user scrolls. Its size comes from the column alone (size and
// layout containment), so a streamed step lays out the area and nothing around it: a layout that
// went on up the page repainted the sidebar and the composer with their shadows on every step
// (~25 ms a frame in WebKitGTK without compositing).
const MessageArea = memo(function MessageArea({
  messages,
  agentName,
  isBusy,
}: {
  messages: ChatViewMessage[];
  agentName: string;
  isBusy: boolean;
}) {
  const { t } = useI18n();
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const pinned = useRef(true);
  const lastRole = messages[messages.length - 1]?.role;
  const streaming = isBusy && lastRole === "assistant";
  const thinking = isBusy && (messages.length === 0 || lastRole !== "assistant");
  const landing = messages.length === 0 && !thinking;

  useLayoutEffect(() => {
    pinned.current = true;
    toBottom(scroller);
  }, [messages, thinking, scroller]);
  // The rows near the bottom change their height once measured.
  useEffect(() => {
    if (!scroller) {
      return;
    }
    const list = scroller.firstElementChild;
    if (!list || typeof ResizeObserver === "undefined") {
      return;
    }
    const observer = new ResizeObserver(() => {
      if (pinned.current) {
        toBottom(scroller);
      }
    });
    observer.observe(list);
    return () => observer.disconnect();
  }, [scroller, landing]);
  const release = () => {
    pinned.current = false;
  };
  const onKeyDown = useMessageKeys(scroller, pinned);

  return (
    <div
      ref={setScroller}
      tabIndex={0}
      data-testid="message-area"
      className="panel-scroll min-h-0 flex-1 overflow-y-auto ring-inset [contain:size_layout]"
      onWheel={release}
      onTouchMove={release}
      onMouseDown={release}
      onKeyDown={onKeyDown}
    >
      {landing ? (
        <ChatLanding agentName={agentName} />
      ) : (
        <div className={`${CONTENT_COLUMN} pt-4 pb-2`}>
          <ScrollRoot.Provider value={scroller}>
            <MessageList messages={messages} isStreaming={streaming} scroller={scroller} />
          </ScrollRoot.Provider>
          {thinking && (
            <p className="flex items-center gap-2 text-xs text-muted-foreground">
              <span className="thinking-dot" />
              {t("chat.thinking", { agent: agentName })}
            </p>
          )}
        </div>
      )}
    </div>
  );
});

// What the agents printed, shown without their terminal control sequences (the stored text keeps
// them). A message without any is passed on as it is.
const plainTexts = new PlainTexts();
const shownMessages = new WeakMap<ChatViewMessage, ChatViewMessage>();

function plainMessages(messages: ChatViewMessage[]): ChatViewMessage[] {
  let changed = false;
  const shown = messages.map((m) => {
    if (m.role === "user") {
      return m;
    }
    const held = shownMessages.get(m);
    if (held) {
      changed ||= held !== m;
      return held;
    }
    const text = plainTexts.get(m.id, m.text);
    const out = text === m.text ? m : { ...m, text };
    shownMessages.set(m, out);
    changed ||= out !== m;
    return out;
  });
  return changed ? shown : messages;
}

export function ChatView({ messages, agentName, isBusy, composer }: ChatViewProps) {
  const shown = useMemo(() => plainMessages(messages), [messages]);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <MessageArea messages={shown} agentName={agentName} isBusy={isBusy} />
      <MarkdownWarmUp />
      <div className="relative z-[var(--z-composer)] shrink-0 bg-background pb-3">
        <div className={CONTENT_COLUMN}>{composer}</div>
      </div>
    </div>
  );
}
