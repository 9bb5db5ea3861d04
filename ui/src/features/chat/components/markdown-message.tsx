import "katex/dist/katex.min.css";
import { Check, Copy } from "lucide-react";
import {
  Children,
  createContext,
  isValidElement,
  memo,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactElement,
  type ReactNode,
} from "react";
import type { Components } from "react-markdown";
import { useI18n } from "@/strings";
import { fencedCode, joinsNext, renderedBlocks } from "../lib/blocks";
import { renderMarkdown } from "../lib/render";
import { safeHref } from "../lib/safety";

export const COPIED_MS = 2000;

export interface MarkdownMessageProps {
  text: string;
  size?: number;
  isStreaming?: boolean;
}

function urlTransform(url: string, key: string): string | undefined {
  if (key === "href") {
    return safeHref(url) ?? undefined;
  }
  return undefined;
}

function codeText(children: ReactNode): string {
  let out = "";
  Children.forEach(children, (child) => {
    if (typeof child === "string" || typeof child === "number") {
      out += String(child);
    } else if (isValidElement<{ children?: ReactNode }>(child)) {
      out += codeText(child.props.children);
    }
  });
  return out;
}

// The scrolling element around the messages: long code is drawn in pieces as they come near its
// view. Without one (or without IntersectionObserver) every piece is drawn.
export const ScrollRoot = createContext<HTMLElement | null>(null);

// Code longer than this many lines is drawn in pieces of PIECE_LINES lines.
export const LAZY_CODE_LINES = 200;
const PIECE_LINES = 100;

// One piece of a long code block: its lines once it is near the view, else an empty box of the
// same height (code lines do not wrap, so n lines are n line-heights).
const CodePiece = memo(function CodePiece({ text, lines }: { text: string; lines: number }) {
  const root = useContext(ScrollRoot);
  const box = useRef<HTMLSpanElement>(null);
  const watched = root !== null && typeof IntersectionObserver !== "undefined";
  const [near, setNear] = useState(!watched);
  useEffect(() => {
    const el = box.current;
    if (!watched || !el) {
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => setNear(entries.some((e) => e.isIntersecting)),
      { root, rootMargin: "1200px 0px" },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [root, watched]);
  return (
    <span
      ref={box}
      className="block"
      data-testid="code-piece"
      style={near ? undefined : { height: `${lines}lh` }}
    >
      {near ? text : null}
    </span>
  );
});

function CodeLines({ source }: { source: string }) {
  const pieces = useMemo(() => {
    const lines = source.split("\n");
    if (lines.length <= LAZY_CODE_LINES) {
      return null;
    }
    const out: { text: string; lines: number }[] = [];
    for (let at = 0; at < lines.length; at += PIECE_LINES) {
      const part = lines.slice(at, at + PIECE_LINES);
      out.push({ text: part.join("\n"), lines: part.length });
    }
    return out;
  }, [source]);
  if (!pieces) {
    return source;
  }
  return pieces.map((piece, i) => <CodePiece key={i} text={piece.text} lines={piece.lines} />);
}

export function CodeBlock({
  language,
  source,
  streaming,
}: {
  language: string;
  source: string;
  streaming: boolean;
}) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) {
        clearTimeout(timer.current);
      }
    },
    [],
  );
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(source);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) {
      clearTimeout(timer.current);
    }
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <div className="my-3 overflow-hidden rounded-lg border border-code-border bg-code text-code-foreground">
      <div className="flex h-7 items-center border-b border-code-border px-3 text-[11px] text-muted-foreground">
        <span className="font-mono lowercase" data-testid="code-language">
          {language}
        </span>
        <button
          type="button"
          title={t(copied ? "common.copied" : "common.copy")}
          aria-label={t(copied ? "common.copied" : "common.copy")}
          disabled={streaming}
          onClick={() => void copy()}
          className="ml-auto flex h-5 w-5 items-center justify-center rounded hover:bg-background disabled:cursor-not-allowed disabled:opacity-40"
        >
          {copied ? <Check size={12} /> : <Copy size={12} />}
        </button>
      </div>
      <pre className="panel-scroll m-0 overflow-x-auto border-0 px-3 py-2.5 select-text">
        <code className={language ? `language-${language}` : undefined}>
          <CodeLines source={source} />
        </code>
      </pre>
    </div>
  );
}

// The code block the renderer hands over: its language and its text.
function RenderedCode({ children, streaming }: { children: ReactNode; streaming: boolean }) {
  const code = Children.toArray(children).find(isValidElement) as
    ReactElement<{ className?: string; children?: ReactNode }> | undefined;
  const language = /language-(\S+)/.exec(code?.props.className ?? "")?.[1]?.toLowerCase() ?? "";
  const source = codeText(code?.props.children).replace(/\n$/, "");
  return <CodeBlock language={language} source={source} streaming={streaming} />;
}

function components(streaming: boolean): Components {
  return {
    a: ({ href, children }) =>
      href?.startsWith("#") ? (
        <a href={href}>{children}</a>
      ) : (
        <a href={href} target="_blank" rel="noopener noreferrer">
          {children}
        </a>
      ),
    code: ({ className, children }) =>
      className ? (
        <code className={className}>{children}</code>
      ) : (
        <code className="rounded-sm bg-code px-1 py-px font-mono text-[0.85em] ring-1 ring-border/50 ring-inset">
          {children}
        </code>
      ),
    pre: ({ children }) => <RenderedCode streaming={streaming}>{children}</RenderedCode>,
    table: ({ children }) => (
      <div className="panel-scroll my-3 overflow-x-auto rounded-lg border border-border/70 bg-background">
        <table className="w-full border-collapse text-[0.92em]">{children}</table>
      </div>
    ),
  };
}

// Rendered blocks by text, for the two streaming states: a block drawn again (scrolled back
// into view, a chat opened again, the stored reply taking the streamed one's place) is not
// parsed again. The renderer is a plain function of its text, so its element is kept. The
// blocks are texts of their own (see lib/blocks), so a kept one holds no more than itself.
const rendered = {
  still: new Map<string, ReactElement>(),
  streaming: new Map<string, ReactElement>(),
};
// The newest 200 of each kind and 400,000 characters of their texts: the blocks near the view
// and those of the chat left last, not every block a long session has drawn.
const KEPT_RENDERS = 200;
const KEPT_RENDER_CHARS = 400_000;
const keptChars = { still: 0, streaming: 0 };
const overridesOf = { still: components(false), streaming: components(true) };

// Only code blocks draw differently while a reply streams (their copy button waits).
const MAY_HOLD_CODE = /```|~~~|^(?: {4}|\t)|<pre/m;

// `growing`: the last block of a reply still streaming, which the next step replaces; it is not
// kept, so the versions of one block do not push out the blocks that are drawn again.
function renderBlock(text: string, streaming: boolean, growing: boolean): ReactElement {
  const state = !streaming || !MAY_HOLD_CODE.test(text) ? "still" : "streaming";
  const kept = rendered[state];
  const held = kept.get(text);
  if (held) {
    kept.delete(text);
    kept.set(text, held);
    return held;
  }
  const element = renderMarkdown(text, overridesOf[state] as never, urlTransform);
  if (growing) {
    return element;
  }
  kept.set(text, element);
  keptChars[state] += text.length;
  for (const oldest of kept.keys()) {
    if (kept.size <= KEPT_RENDERS && keptChars[state] <= KEPT_RENDER_CHARS) {
      break;
    }
    if (oldest === text) {
      // A block longer than the whole allowance is kept alone until the next one comes.
      break;
    }
    kept.delete(oldest);
    keptChars[state] -= oldest.length;
  }
  return element;
}

// One top-level block; a plain fenced code block skips the markdown renderer. A piece of a
// paragraph that the next block goes on ends without its paragraph's gap.
const Block = memo(function Block({
  text,
  streaming,
  growing,
  joined,
}: {
  text: string;
  streaming: boolean;
  growing: boolean;
  joined: boolean;
}) {
  const code = useMemo(() => fencedCode(text), [text]);
  const element = useMemo(
    () => (code ? null : renderBlock(text, streaming, growing)),
    [code, text, streaming, growing],
  );
  if (code) {
    return <CodeBlock language={code.language} source={code.source} streaming={streaming} />;
  }
  return joined ? <div className="markdown-joined">{element}</div> : element;
});

export function markdownStyle(size: number): CSSProperties {
  return {
    fontSize: `${size}px`,
    "--markdown-body-font-size": `${size}px`,
    "--markdown-h1-font-size": `${size + 4}px`,
    "--markdown-h2-font-size": `${size + 2}px`,
    "--markdown-small-heading-font-size": `${Math.max(1, size - 2)}px`,
  } as CSSProperties;
}

// Rendered blocks (see lib/blocks) in one markdown body: a whole message, or a piece of a long
// one. `growsAtEnd`: the last block is the end of a reply still streaming (so by default for a
// whole message that streams; a piece says whether it is the last one).
export const MarkdownBlocks = memo(function MarkdownBlocks({
  blocks,
  size = 14,
  isStreaming = false,
  growsAtEnd = isStreaming,
}: {
  blocks: string[];
  size?: number;
  isStreaming?: boolean;
  growsAtEnd?: boolean;
}) {
  const style = useMemo(() => markdownStyle(size), [size]);
  return (
    <div className="markdown-body leading-relaxed break-words select-text" style={style}>
      {blocks.map((block, i) => (
        <Block
          key={i}
          text={block}
          streaming={isStreaming}
          growing={growsAtEnd && i === blocks.length - 1}
          joined={joinsNext(block, blocks[i + 1])}
        />
      ))}
    </div>
  );
});

// One assistant message: TeX delimiters rewritten, cut-off constructs closed, rendered block by
// block. While the message still grows its code blocks cannot be copied.
export function MarkdownMessage({ text, size = 14, isStreaming = false }: MarkdownMessageProps) {
  const blocks = useMemo(() => renderedBlocks(text), [text]);
  return <MarkdownBlocks blocks={blocks} size={size} isStreaming={isStreaming} />;
}
