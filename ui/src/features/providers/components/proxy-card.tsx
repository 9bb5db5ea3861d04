import { ChevronDown, ChevronRight, Copy, LoaderCircle } from "lucide-react";
import { useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import type { ProviderStateResponse } from "@/lib/records";
import { useI18n } from "@/strings";
import {
  DEFAULT_PROXY_PORT,
  portFieldText,
  portForToggle,
  portToCommit,
  proxyEndpoint,
  proxyState,
} from "../provider-rules";

export interface ProxyCardProps {
  snapshot: ProviderStateResponse | null;
  loading: boolean;
  busy: boolean;
  portText: string;
  onPortTextChange: (text: string) => void;
  onSetProxy: (enabled: boolean, port: number) => void;
  onSetFailover: (enabled: boolean) => void;
}

const STATE_LOOK = {
  running: { variant: "success", text: "mp.stateRunning" },
  error: { variant: "warning", text: "mp.stateError" },
  stopped: { variant: "secondary", text: "mp.stateStopped" },
} as const;

// The forwarding proxy: its state, endpoint and, folded away, its switches and port.
export function ProxyCard({
  snapshot,
  loading,
  busy,
  portText,
  onPortTextChange,
  onSetProxy,
  onSetFailover,
}: ProxyCardProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const look = STATE_LOOK[proxyState(snapshot)];
  const endpoint = proxyEndpoint(snapshot);
  const held = busy || loading || snapshot === null;
  const commitPort = () => {
    const port = portToCommit(portText, snapshot);
    if (snapshot && port !== null) {
      onSetProxy(snapshot.proxyEnabled, port);
    }
  };
  return (
    <div className="rounded-md border border-border p-2" data-testid="proxy-card">
      <div className="flex min-w-0 items-center gap-1.5">
        <span className="shrink-0 text-xs font-medium">{t("mp.proxy")}</span>
        <Badge variant={look.variant} className="shrink-0 px-1.5 py-0 text-[10px]">
          {t(look.text)}
        </Badge>
        <span className="min-w-0 truncate font-mono text-[10px] text-muted-foreground select-text">
          {endpoint}
        </span>
        {snapshot && (
          <Button
            variant="ghost"
            size="icon"
            className="h-6 w-6 shrink-0 [&_svg]:size-3"
            title={t("common.copy")}
            aria-label={t("common.copy")}
            onClick={() => {
              void navigator.clipboard?.writeText(endpoint).catch(() => undefined);
            }}
          >
            <Copy />
          </Button>
        )}
        <Button
          variant="ghost"
          size="icon"
          className="ml-auto h-6 w-6 shrink-0 [&_svg]:size-3.5"
          title={t("mp.proxyDetails")}
          aria-label={t("mp.proxyDetails")}
          aria-expanded={open}
          onClick={() => setOpen((value) => !value)}
        >
          {open ? <ChevronDown /> : <ChevronRight />}
        </Button>
      </div>
      {open && (
        <div className="mt-2 flex flex-col gap-2">
          <div className="grid grid-cols-[72px_minmax(0,1fr)] items-center gap-y-2 text-xs">
            <span className="text-muted-foreground">{t("mp.enable")}</span>
            <div>
              <Button
                size="sm"
                variant={snapshot?.proxyEnabled ? "default" : "outline"}
                disabled={held}
                onClick={() => {
                  if (snapshot) {
                    onSetProxy(!snapshot.proxyEnabled, portForToggle(portText, snapshot));
                  }
                }}
              >
                {busy && <LoaderCircle className="animate-spin" />}
                {t(snapshot?.proxyEnabled ? "mp.disable" : "mp.enable")}
              </Button>
            </div>
            <span className="text-muted-foreground">{t("mp.port")}</span>
            <div>
              <input
                inputMode="numeric"
                aria-label={t("mp.port")}
                className="h-7 w-20 rounded-md border border-input-border bg-input-field px-2 font-mono text-xs select-text"
                value={portText}
                onChange={(event) => onPortTextChange(portFieldText(event.target.value))}
                onBlur={commitPort}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    commitPort();
                  }
                }}
              />
            </div>
            <span className="text-muted-foreground">{t("mp.failover")}</span>
            <div className="flex min-w-0 items-center gap-1.5">
              <Button
                size="sm"
                className="shrink-0"
                aria-label={`${t("mp.failover")}: ${t(snapshot?.failoverEnabled ? "mp.disable" : "mp.enable")}`}
                variant={snapshot?.failoverEnabled ? "default" : "outline"}
                disabled={held}
                onClick={() => snapshot && onSetFailover(!snapshot.failoverEnabled)}
              >
                {t(snapshot?.failoverEnabled ? "mp.disable" : "mp.enable")}
              </Button>
              <span className="text-[10px] text-muted-foreground">{t("mp.failoverHint")}</span>
            </div>
          </div>
          <p className="text-[10px] [overflow-wrap:anywhere] text-muted-foreground">
            {t("mp.endpointHint", { port: snapshot?.proxyPort ?? DEFAULT_PROXY_PORT })}
          </p>
          <p className="text-[10px] [overflow-wrap:anywhere] text-muted-foreground">
            {t("mp.codexFormatHint")}
          </p>
          {snapshot?.proxyError && (
            <p className="text-[11px] break-all text-destructive">{snapshot.proxyError}</p>
          )}
        </div>
      )}
    </div>
  );
}
