import { Button } from "@/components/ui/button";
import type { DataFolderProblem } from "@/lib/records";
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

// The data folder cannot be read or written: what the user must fix, named with its reason.
export function DataFolderBanner({ problem }: { problem: DataFolderProblem }) {
  const { t } = useI18n();
  const text = t(problem.unreadable ? "top.dataUnreadable" : "top.dataUnwritable", {
    folder: problem.folder,
    reason: problem.reason,
  });
  return (
    <div
      role="alert"
      className="shrink-0 border-b border-destructive/35 bg-destructive/10 px-4 py-1 text-xs break-all text-destructive select-text"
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
