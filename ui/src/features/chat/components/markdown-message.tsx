import "katex/dist/katex.min.css";
import { Check, Copy } from "lucide-react";
import {
  Children,
  isValidElement,
  memo,
  useEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactElement,
  type ReactNode,
} from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeKatex from "rehype-katex";
import rehypeRaw from "rehype-raw";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { useI18n } from "@/strings";
import { splitBlocks } from "../lib/blocks";
import { healMarkdown } from "../lib/heal";
import { remarkBareAddresses } from "../lib/linker";
import { rewriteMathDelimiters } from "../lib/math";
import { rehypeInertOutput, safeHref, sanitizeSchema } from "../lib/safety";

export const COPIED_MS = 2000;

export interface MarkdownMessageProps {
  text: string;
  size?: number;
  isStreaming?: boolean;
}

const remarkPlugins = [
  remarkGfm,
  remarkBareAddresses,
  [remarkMath, { singleDollarTextMath: false }],
];
const rehypePlugins = [
  rehypeRaw,
  [rehypeSanitize, sanitizeSchema],
  rehypeInertOutput,
  [rehypeKatex, { throwOnError: false, errorColor: "hsl(var(--muted-foreground))" }],
];
// The sanitiser prefixes ids itself; remark-rehype's own prefix would double it.
const remarkRehypeOptions = { clobberPrefix: "" };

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

function CodeBlock({ children, streaming }: { children: ReactNode; streaming: boolean }) {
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
  const code = Children.toArray(children).find(isValidElement) as
    ReactElement<{ className?: string; children?: ReactNode }> | undefined;
  const language = /language-(\S+)/.exec(code?.props.className ?? "")?.[1]?.toLowerCase() ?? "";
  const source = codeText(code?.props.children).replace(/\n$/, "");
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
        {children}
      </pre>
    </div>
  );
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
    pre: ({ children }) => <CodeBlock streaming={streaming}>{children}</CodeBlock>,
    table: ({ children }) => (
      <div className="panel-scroll my-3 overflow-x-auto rounded-lg border border-border/70 bg-background">
        <table className="w-full border-collapse text-[0.92em]">{children}</table>
      </div>
    ),
  };
}

const Block = memo(function Block({ text, streaming }: { text: string; streaming: boolean }) {
  const overrides = useMemo(() => components(streaming), [streaming]);
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins as never}
      rehypePlugins={rehypePlugins as never}
      remarkRehypeOptions={remarkRehypeOptions}
      urlTransform={urlTransform}
      components={overrides}
    >
      {text}
    </ReactMarkdown>
  );
});

// One assistant message: TeX delimiters rewritten, cut-off constructs closed, rendered block by
// block. While the message still grows its code blocks cannot be copied.
export function MarkdownMessage({ text, size = 14, isStreaming = false }: MarkdownMessageProps) {
  const blocks = useMemo(() => splitBlocks(healMarkdown(rewriteMathDelimiters(text))), [text]);
  const style = {
    fontSize: `${size}px`,
    "--markdown-body-font-size": `${size}px`,
    "--markdown-h1-font-size": `${size + 4}px`,
    "--markdown-h2-font-size": `${size + 2}px`,
    "--markdown-small-heading-font-size": `${Math.max(1, size - 2)}px`,
  } as CSSProperties;
  return (
    <div className="markdown-body leading-relaxed break-words select-text" style={style}>
      {blocks.map((block, i) => (
        <Block key={i} text={block} streaming={isStreaming} />
      ))}
    </div>
  );
}
