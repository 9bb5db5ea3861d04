import { Button } from "@/components/ui/button";
import type { PairingInfo } from "@/lib/records";
import { setupState } from "@/lib/setup-state";
import { useI18n } from "@/strings";

export interface SetupWizardProps {
  pairing: PairingInfo | null;
  settingsOpen: boolean;
  pairingSuccessCount: number;
  onOpenSettings: (section: "models" | "pairing") => void;
  onRevealPairing: () => void;
  onFinish: () => void;
}

// The welcome step only; the checks and the later steps come with the wizard's own work.
export function SetupWizard({ onFinish }: SetupWizardProps) {
  const { t } = useI18n();
  return (
    <div className="flex h-full flex-col items-center justify-center bg-background">
      <div className="flex w-80 flex-col items-center gap-3 text-center">
        <h2 className="text-xl font-semibold">{t("swWelcomeTitle")}</h2>
        <p className="text-xs text-muted-foreground">{t("swWelcomeSubtitle")}</p>
        <Button
          className="w-full"
          onClick={() => {
            setupState.markCompleted();
            onFinish();
          }}
        >
          {t("swGetStarted")}
        </Button>
        <Button
          variant="ghost"
          className="w-full"
          onClick={() => {
            setupState.markSkipped();
            onFinish();
          }}
        >
          {t("swSkipForNow")}
        </Button>
      </div>
    </div>
  );
}
