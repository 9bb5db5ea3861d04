import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
  componentStack: string;
}

// Fixed texts: the boundary sits outside the language provider.
const TEXT = {
  log: "[ErrorBoundary] 渲染期异常:",
  heading: "界面渲染出错，已阻止白屏",
  line: "下面是具体错误信息，可点击「复制错误」反馈。",
  retry: "重试",
  copy: "复制错误",
  unknown: "(unknown)",
  componentStack: "Component stack:",
};

export function errorReport(error: Error | null, componentStack: string): string {
  return [
    `Error: ${error?.message || TEXT.unknown}`,
    "",
    error?.stack ?? "",
    "",
    TEXT.componentStack,
    componentStack,
  ].join("\n");
}

function shownDetails(error: Error, componentStack: string): string {
  let text = `${error.message}\n\n${error.stack ?? ""}`;
  if (componentStack) {
    text += `\n\n${TEXT.componentStack}\n${componentStack}`;
  }
  return text;
}

// Catches render failures anywhere below; "retry" mounts the tree afresh.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: "" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(TEXT.log, error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? "" });
  }

  private retry = () => this.setState({ error: null, componentStack: "" });

  private copy = () => {
    const text = errorReport(this.state.error, this.state.componentStack);
    navigator.clipboard?.writeText(text).catch(() => undefined);
  };

  render() {
    const { error, componentStack } = this.state;
    if (!error) {
      return this.props.children;
    }
    const button = "rounded border border-[#ccc] bg-white px-3 py-1 text-xs text-[#1a1a1a]";
    return (
      <div
        role="alert"
        className="flex h-full flex-col gap-3 overflow-auto p-6 font-sans text-[#1a1a1a]"
      >
        <h1 className="text-sm font-medium">{TEXT.heading}</h1>
        <p className="text-xs text-[#666]">{TEXT.line}</p>
        <pre className="max-h-80 overflow-auto rounded border border-[#e0e0e0] bg-[#f5f5f5] p-3 font-mono text-[11px] break-all whitespace-pre-wrap select-text">
          {shownDetails(error, componentStack)}
        </pre>
        <div className="flex gap-2">
          <button type="button" className={button} onClick={this.retry}>
            {TEXT.retry}
          </button>
          <button type="button" className={button} onClick={this.copy}>
            {TEXT.copy}
          </button>
        </div>
      </div>
    );
  }
}
