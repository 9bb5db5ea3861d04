import { Cpu, Globe, Info, Layers, QrCode as QrCodeIcon, X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { useModalFocus } from "@/components/ui/use-modal-focus";
import type { PairingInfo, StatusRecord } from "@/lib/records";
import { useCorePlatform } from "@/lib/core-platform";
import { joinClasses } from "@/lib/join-classes";
import { QrCode } from "@/components/qr-code";
import { SectionCard } from "@/components/section-card";
import { localeTag, useI18n, type LanguageMode, type TextKey } from "@/strings";

export type SettingsSectionId = "general" | "machine" | "environment" | "models" | "pairing";

export interface SettingsDialogProps {
  status: StatusRecord | null;
  pairing: PairingInfo | null;
  copied: boolean;
  runtimeState: string;
  section: SettingsSectionId;
  onSectionChange: (section: SettingsSectionId) => void;
  onReveal: () => void;
  onRegenerate: () => void;
  onCopy: () => void;
  onClose: () => void;
  onRunSetup: () => void;
  // The environment and models sections' contents, built by the caller.
  environmentPanel?: ReactNode;
  modelsPanel?: ReactNode;
  // Where focus goes on close when the control that opened the dialog is gone.
  returnFocus?: () => HTMLElement | null;
}

const SECTIONS: { id: SettingsSectionId; label: TextKey; icon: ReactNode }[] = [
  { id: "general", label: "set.navGeneral", icon: <Globe size={14} /> },
  { id: "machine", label: "set.navMachine", icon: <Info size={14} /> },
  { id: "environment", label: "set.navEnvironment", icon: <Cpu size={14} /> },
  { id: "models", label: "mp.title", icon: <Layers size={14} /> },
  { id: "pairing", label: "set.navPairing", icon: <QrCodeIcon size={14} /> },
];

function GeneralSection({ onRunSetup }: { onRunSetup: () => void }) {
  const { t, langMode, setLangMode, locale } = useI18n();
  const inUse = t(locale === "zh" ? "lang.zh" : "lang.en");
  const rows: { id: LanguageMode; label: string; note: string | null }[] = [
    { id: "system", label: t("lang.system"), note: t("lang.current", { name: inUse }) },
    {
      id: "zh",
      label: t("lang.zh"),
      note: locale === "zh" ? t("lang.current", { name: inUse }) : null,
    },
    {
      id: "en",
      label: t("lang.en"),
      note: locale === "en" ? t("lang.current", { name: inUse }) : null,
    },
  ];
  return (
    <>
      <SectionCard title={t("lang.title")}>
        <div className="flex flex-col gap-1">
          {rows.map((row) => (
            <button
              key={row.id}
              type="button"
              title={row.note ?? row.label}
              aria-pressed={langMode === row.id}
              onClick={() => setLangMode(row.id)}
              className={joinClasses(
                "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-xs hover:bg-accent",
                langMode === row.id && "bg-accent",
              )}
            >
              <span>{row.label}</span>
              {row.note && <span className="text-[11px] text-muted-foreground">{row.note}</span>}
              {langMode === row.id && <span className="ml-auto text-primary">✓</span>}
            </button>
          ))}
        </div>
      </SectionCard>
      <SectionCard title={t("swSetupCardTitle")}>
        <p className="mb-2 text-xs text-muted-foreground">{t("swSetupCardHint")}</p>
        <Button variant="outline" size="sm" onClick={onRunSetup}>
          {t("swRunSetupAgain")}
        </Button>
      </SectionCard>
      <SectionCard title={t("setLegalTitle")}>
        <p className="text-[11px] leading-relaxed text-muted-foreground">{t("setLegalBody")}</p>
      </SectionCard>
    </>
  );
}

function MachineSection({
  status,
  runtimeState,
}: {
  status: StatusRecord | null;
  runtimeState: string;
}) {
  const { t } = useI18n();
  const missing = "—";
  // The record's platform is a wire value ("windows" everywhere); the system's own name comes
  // from the core's folder roots.
  const core = useCorePlatform();
  const system = core ? (core.windows ? status?.platform : core.label) : null;
  const platform = status ? `${system || missing} · v${status.version || missing}` : missing;
  return (
    <SectionCard title={t("set.machine")}>
      <dl className="grid grid-cols-[84px_minmax(0,1fr)] gap-y-1.5 text-xs">
        <dt className="text-muted-foreground">{t("set.deviceName")}</dt>
        <dd className="truncate select-text">{status?.host || missing}</dd>
        <dt className="text-muted-foreground">{t("set.deviceId")}</dt>
        <dd className="truncate font-mono select-text">{status?.deviceId || missing}</dd>
        <dt className="text-muted-foreground">{t("set.platform")}</dt>
        <dd className="truncate">{platform}</dd>
        <dt className="text-muted-foreground">{t("set.service")}</dt>
        <dd className="truncate">{t(`state.${runtimeState}` as TextKey)}</dd>
      </dl>
    </SectionCard>
  );
}

function PairingSection(props: SettingsDialogProps) {
  const { t, locale } = useI18n();
  const code = props.pairing?.code;
  const expiresAt = props.pairing?.expiresAt;
  const url = props.pairing?.url;
  return (
    <SectionCard title={t("set.pairing")}>
      {code ? (
        <div className="flex flex-col gap-2">
          <div className="flex items-center gap-2">
            <span
              data-testid="pairing-code"
              className="font-mono text-[20px] font-semibold tracking-[3px] select-text"
            >
              {code}
            </span>
            <Button variant="outline" size="sm" onClick={props.onCopy}>
              {t(props.copied ? "common.copied" : "common.copy")}
            </Button>
            <Button
              variant="outline"
              size="sm"
              title={t("common.refresh")}
              onClick={props.onRegenerate}
            >
              {t("common.refresh")}
            </Button>
          </div>
          {expiresAt && (
            <p className="text-[11px] text-muted-foreground">
              {t("set.expiry", {
                time: new Date(expiresAt).toLocaleTimeString(localeTag(locale)),
              })}
            </p>
          )}
          {url ? (
            <div className="flex flex-col items-center gap-1.5 py-1">
              <div className="rounded-md border border-border bg-white p-2">
                <QrCode value={url} label={t("set.scanHint")} />
              </div>
              <p className="text-[11px]">{t("set.scanHint")}</p>
              <p
                data-testid="pairing-url"
                className="max-w-full text-center text-[10px] break-all text-muted-foreground select-text"
              >
                {url}
              </p>
            </div>
          ) : (
            <p className="text-[11px] text-muted-foreground">{t("set.waitingNet")}</p>
          )}
          <p className="text-[11px] text-muted-foreground">{t("set.manualCode")}</p>
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          <Button className="w-full" onClick={props.onReveal}>
            {t("set.showCode")}
          </Button>
          <p className="text-[11px] text-muted-foreground">{t("set.codeHint")}</p>
        </div>
      )}
    </SectionCard>
  );
}

const noFallback = () => null;

// The modal of everything that is not chat. It keeps no state and calls no command: the main
// view owns what it shows and hands in the environment and models panels, which are mounted
// only while their section is shown.
export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useI18n();
  const { section, onSectionChange, onClose, returnFocus } = props;
  const surface = useRef<HTMLDivElement>(null);
  useModalFocus(surface, true, returnFocus ?? noFallback);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const current = SECTIONS.find((s) => s.id === section);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center">
      <div
        data-testid="settings-backdrop"
        className="absolute inset-0 bg-black/40"
        onClick={onClose}
      />
      <div
        ref={surface}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-label={current ? t(current.label) : undefined}
        className="relative flex h-[80vh] max-h-[720px] w-[780px] max-w-[94vw] overflow-hidden rounded-xl border border-border bg-background shadow-panel"
      >
        <nav
          aria-label={t("side.settings")}
          className="panel-scroll flex w-40 shrink-0 flex-col gap-0.5 overflow-y-auto bg-card p-2"
        >
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              aria-current={s.id === section ? "page" : undefined}
              data-autofocus={s.id === section ? "" : undefined}
              onClick={() => onSectionChange(s.id)}
              className={joinClasses(
                "flex items-center gap-2 truncate rounded-md px-2 py-1.5 text-left text-xs hover:bg-accent",
                s.id === section && "bg-accent font-medium",
              )}
            >
              {s.icon}
              <span className="truncate">{t(s.label)}</span>
            </button>
          ))}
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <header className="flex h-12 shrink-0 items-center px-4">
            <h2 className="text-sm font-semibold">{current ? t(current.label) : ""}</h2>
            <Button
              variant="ghost"
              size="icon"
              className="ml-auto h-7 w-7"
              title={t("set.close")}
              aria-label={t("set.close")}
              onClick={onClose}
            >
              <X />
            </Button>
          </header>
          <div className="panel-scroll min-h-0 flex-1 overflow-y-auto px-4 pb-4">
            <div className="mx-auto flex max-w-[28rem] flex-col gap-3.5">
              {section === "general" && <GeneralSection onRunSetup={props.onRunSetup} />}
              {section === "machine" && (
                <MachineSection status={props.status} runtimeState={props.runtimeState} />
              )}
              {section === "environment" && props.environmentPanel}
              {section === "models" && props.modelsPanel}
              {section === "pairing" && <PairingSection {...props} />}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
