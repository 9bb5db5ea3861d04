import { useI18n, type TextKey } from "@/strings";

export function runtimeClass(state: string): "online" | "starting" | "offline" {
  return state === "online" ? "online" : state === "starting" ? "starting" : "offline";
}

const RUNTIME_TEXT: Record<ReturnType<typeof runtimeClass>, TextKey> = {
  online: "top.online",
  starting: "top.starting",
  offline: "top.offline",
};

export function TopBar({
  title,
  agentName,
  runtimeState,
}: {
  title: string | null;
  agentName: string;
  runtimeState: string;
}) {
  const { t } = useI18n();
  const dot = runtimeClass(runtimeState);
  return (
    <header className="flex h-9 shrink-0 items-center gap-2 border-b border-border px-4">
      <h1 className="min-w-0 truncate text-sm font-semibold">{title ?? t("top.newChat")}</h1>
      <span
        data-testid="agent-pill"
        className="shrink-0 rounded-full bg-secondary px-2 py-0.5 text-[11px] text-secondary-foreground"
      >
        {agentName}
      </span>
      <div className="ml-auto flex shrink-0 items-center gap-1.5 text-[11px] text-muted-foreground">
        <span data-testid="runtime-dot" className={`runtime-dot ${dot} h-1.5 w-1.5`} />
        <span>{t(RUNTIME_TEXT[dot])}</span>
      </div>
    </header>
  );
}
