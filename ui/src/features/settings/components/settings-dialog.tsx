import { Globe, Info, Cpu, Layers, QrCode, X } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import type { PairingInfo, StatusRecord } from "@/lib/records";
import { joinClasses } from "@/lib/join-classes";
import { useI18n, type LanguageMode, type TextKey } from "@/strings";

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
}

const SECTIONS: { id: SettingsSectionId; label: TextKey; icon: ReactNode }[] = [
  { id: "general", label: "set.navGeneral", icon: <Globe size={14} /> },
  { id: "machine", label: "set.navMachine", icon: <Info size={14} /> },
  { id: "environment", label: "set.navEnvironment", icon: <Cpu size={14} /> },
  { id: "models", label: "mp.title", icon: <Layers size={14} /> },
  { id: "pairing", label: "set.navPairing", icon: <QrCode size={14} /> },
];

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-border bg-card p-3">
      <h3 className="mb-2 text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase">
        {title}
      </h3>
      {children}
    </section>
  );
}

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
      <Card title={t("lang.title")}>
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
      </Card>
      <Card title={t("swSetupCardTitle")}>
        <p className="mb-2 text-xs text-muted-foreground">{t("swSetupCardHint")}</p>
        <Button variant="outline" size="sm" onClick={onRunSetup}>
          {t("swRunSetupAgain")}
        </Button>
      </Card>
      <Card title={t("setLegalTitle")}>
        <p className="text-[11px] leading-relaxed text-muted-foreground">{t("setLegalBody")}</p>
      </Card>
    </>
  );
}

function PairingSection(props: SettingsDialogProps) {
  const { t } = useI18n();
  const code = props.pairing?.code;
  return (
    <Card title={t("set.pairing")}>
      {code ? (
        <div className="flex items-center gap-2">
          <span className="font-mono text-xl tracking-widest select-text">{code}</span>
          <Button variant="outline" size="sm" onClick={props.onCopy}>
            {t(props.copied ? "common.copied" : "common.copy")}
          </Button>
          <Button variant="ghost" size="sm" onClick={props.onRegenerate}>
            {t("common.refresh")}
          </Button>
        </div>
      ) : (
        <Button size="sm" onClick={props.onReveal}>
          {t("set.showCode")}
        </Button>
      )}
      <p className="mt-2 text-[11px] text-muted-foreground">{t("set.codeHint")}</p>
    </Card>
  );
}

// The dialog's frame, its general section and a bare pairing section; the machine, environment
// and model sections and the QR code come with the settings work.
export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useI18n();
  const { section, onSectionChange, onClose } = props;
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
        role="dialog"
        aria-modal="true"
        aria-label={current ? t(current.label) : undefined}
        className="relative flex h-[80vh] max-h-[720px] w-[780px] max-w-[94vw] overflow-hidden rounded-xl border border-border bg-background shadow-panel"
      >
        <nav className="panel-scroll flex w-36 shrink-0 flex-col gap-0.5 overflow-y-auto bg-card p-2">
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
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
              {section === "pairing" && <PairingSection {...props} />}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
