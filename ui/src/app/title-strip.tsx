import { Minus, Square, X } from "lucide-react";
import { currentWindow, DRAG_REGION_ATTRIBUTE, pageHasWindow } from "@/lib/bridge";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";

const windowButton =
  "flex h-7 w-11 ring-inset items-center justify-center text-muted-foreground transition-colors hover:bg-accent hover:text-foreground";

// The frameless window's title strip: the strip itself is the drag region, its buttons are not.
// A page open in the browser has no window of its own, and no strip.
export function TitleStrip({ inert }: { inert?: boolean }) {
  const { t } = useI18n();
  if (!pageHasWindow()) {
    return null;
  }
  const drag = { [DRAG_REGION_ATTRIBUTE]: "true" };
  return (
    <div
      {...drag}
      inert={inert}
      className="flex h-7 shrink-0 items-center justify-end bg-background"
    >
      <button
        type="button"
        className={windowButton}
        title={t("win.minimize")}
        aria-label={t("win.minimize")}
        onClick={currentWindow.minimize}
      >
        <Minus size={14} />
      </button>
      <button
        type="button"
        className={windowButton}
        title={t("win.maximize")}
        aria-label={t("win.maximize")}
        onClick={currentWindow.toggleMaximize}
      >
        <Square size={12} />
      </button>
      <button
        type="button"
        className={joinClasses(
          windowButton,
          "hover:bg-destructive hover:text-destructive-foreground",
        )}
        title={t("win.close")}
        aria-label={t("win.close")}
        onClick={currentWindow.close}
      >
        <X size={14} />
      </button>
    </div>
  );
}
