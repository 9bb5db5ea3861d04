import { Button } from "@/components/ui/button";
import { useI18n } from "@/strings";

// The failure of the last guarded action; a click clears it.
export function ErrorBanner({ text, onClear }: { text: string; onClear: () => void }) {
  return (
    <div
      role="alert"
      onClick={onClear}
      className="shrink-0 border-b border-destructive/35 bg-destructive/10 px-4 py-1 text-[10px] break-all text-destructive select-text"
    >
      {text}
    </div>
  );
}

export function SetupBanner({ onComplete }: { onComplete: () => void }) {
  const { t } = useI18n();
  return (
    <div className="flex shrink-0 items-center gap-2 border-b border-warning/20 bg-warning/10 px-4 py-1">
      <span className="text-xs text-warning">{t("swBannerIncomplete")}</span>
      <Button
        variant="outline"
        size="sm"
        className="ml-auto h-6 px-2 text-[11px]"
        onClick={onComplete}
      >
        {t("swBannerComplete")}
      </Button>
    </div>
  );
}
