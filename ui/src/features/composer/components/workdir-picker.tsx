import { ArrowUp, Check, ChevronDown, Folder, FolderOpen, HardDrive, House, X } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import { useDismiss } from "@/components/ui/use-dismiss";
import { commands } from "@/lib/bridge";
import { errorText } from "@/lib/error-text";
import { joinClasses } from "@/lib/join-classes";
import { lastPathSegment } from "@/lib/paths";
import type { FolderListing, PlatformInfo } from "@/lib/records";
import { useI18n } from "@/strings";
import { POPUP_LOOK } from "./toolbar-select";

export const RECENT_LIMIT = 6;

export interface WorkdirPickerProps {
  workdir: string | null;
  recentDirs: string[];
  hint?: string;
  onChange: (path: string | null) => void;
}

function Separator() {
  return <div className="my-1.5 border-t border-border" />;
}

// The typed-path example starts in the home folder; this one stands in until it is known.
const EXAMPLE_HOME = "/home/user";

// The working-folder bar over the composer and its browsing popup. The roots and the last
// listing stay with the picker for as long as it lives.
export function WorkdirPicker({ workdir, recentDirs, hint, onChange }: WorkdirPickerProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const [roots, setRoots] = useState<PlatformInfo | null>(null);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [loading, setLoading] = useState(false);
  const [browseError, setBrowseError] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const loadedOnce = useRef(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, [root], close, trigger);

  const browse = async (path: string | null) => {
    setLoading(true);
    setBrowseError(null);
    try {
      setListing(await commands.browseFolder(path));
      loadedOnce.current = true;
    } catch (failure) {
      setBrowseError(errorText(failure));
    } finally {
      setLoading(false);
    }
  };

  const toggle = async () => {
    if (open) {
      close();
      return;
    }
    setOpen(true);
    let info: PlatformInfo | null = null;
    try {
      info = await commands.browseRoots();
    } catch {
      // The roots row stays empty.
    }
    setRoots(info);
    if (!loadedOnce.current) {
      await browse(workdir ?? info?.homeDir ?? null);
    }
  };

  const pick = (path: string | null) => {
    onChange(path);
    close();
    trigger.current?.focus();
  };
  const bindTyped = () => {
    const path = typed.trim();
    if (path) {
      setTyped("");
      pick(path);
    }
  };
  const visible = listing?.entries.filter((e) => !e.hidden) ?? [];

  return (
    <div ref={root} className="relative mb-2">
      <button
        ref={trigger}
        type="button"
        title={workdir ?? t("wd.titleUnset")}
        aria-expanded={open}
        onClick={() => void toggle()}
        className="flex h-9 w-full items-center gap-2 rounded-xl border border-input-border bg-background px-3 text-left text-xs text-muted-foreground hover:border-primary/40 hover:text-foreground"
      >
        <Folder size={14} className="shrink-0 text-primary/80" />
        {workdir ? (
          <span className="flex min-w-0 shrink items-baseline gap-2">
            <span className="shrink-0 font-medium text-foreground">{lastPathSegment(workdir)}</span>
            <span className="hidden min-w-0 truncate sm:inline">{workdir}</span>
          </span>
        ) : (
          <span className="flex min-w-0 shrink-0 items-baseline gap-1">
            <span>{t("wd.unset")}</span>
            <span className="opacity-[0.91]">{t("wd.unsetHint")}</span>
          </span>
        )}
        <span className="ml-auto hidden min-w-0 shrink-[3] truncate text-[10px] opacity-[0.91] md:inline">
          {hint ?? t("wd.hintDefault")}
        </span>
        <ChevronDown
          size={12}
          className={joinClasses("shrink-0 transition-transform", open && "rotate-180")}
        />
      </button>
      {open && (
        <div
          role="dialog"
          aria-label={t("wd.hintDefault")}
          className={joinClasses(POPUP_LOOK, "inset-x-0 text-xs")}
        >
          <div className="flex items-center gap-2 px-1.5 py-1">
            <span className="min-w-0 flex-1 truncate text-[10px] text-muted-foreground">
              {workdir ? t("wd.current", { path: workdir }) : t("wd.currentUnset")}
            </span>
            {workdir && (
              <button
                type="button"
                title={t("wd.clearTitle")}
                onClick={() => pick(null)}
                className="flex shrink-0 items-center gap-1 rounded-md px-1.5 py-0.5 text-[11px] text-muted-foreground hover:bg-accent hover:text-foreground"
              >
                <X size={11} />
                {t("wd.clear")}
              </button>
            )}
          </div>
          <Separator />
          <div className="flex flex-wrap gap-1 px-1">
            {roots?.homeDir && (
              <button
                type="button"
                title={roots.homeDir}
                onClick={() => void browse(roots.homeDir)}
                className="flex items-center gap-1 rounded-md border border-border px-2 py-1 hover:bg-accent"
              >
                <House size={12} />
                {t("wd.home")}
              </button>
            )}
            {roots?.drives.map((drive) => (
              <button
                key={drive}
                type="button"
                title={drive}
                onClick={() => void browse(drive)}
                className="flex items-center gap-1 rounded-md border border-border px-2 py-1 font-mono hover:bg-accent"
              >
                <HardDrive size={12} />
                {drive.replace("\\", "")}
              </button>
            ))}
          </div>
          <Separator />
          {recentDirs.length > 0 && (
            <>
              <div className="px-1.5 pb-1 text-[10px] text-muted-foreground">{t("wd.recent")}</div>
              <div className="flex flex-wrap gap-1 px-1">
                {recentDirs.slice(0, RECENT_LIMIT).map((dir) => (
                  <button
                    key={dir}
                    type="button"
                    title={dir}
                    onClick={() => pick(dir)}
                    className={joinClasses(
                      "flex max-w-[14rem] items-center gap-1 rounded-md border border-border px-2 py-1 hover:bg-accent",
                      dir === workdir && "bg-accent font-medium",
                    )}
                  >
                    <FolderOpen size={12} className="shrink-0" />
                    <span className="truncate">{lastPathSegment(dir)}</span>
                  </button>
                ))}
              </div>
              <Separator />
            </>
          )}
          <div className="flex items-center gap-1 px-1">
            <input
              value={typed}
              placeholder={
                roots?.pathSeparator === "\\"
                  ? t("wd.manualPlaceholder")
                  : t("wd.manualPlaceholderAt", {
                      path: `${roots?.homeDir || EXAMPLE_HOME}/work/project`,
                    })
              }
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  bindTyped();
                }
              }}
              className="h-7 min-w-0 flex-1 rounded-md border border-input-border bg-input-field px-2 font-mono text-[11px] select-text placeholder:text-muted-foreground/91"
            />
            <button
              type="button"
              title={t("wd.bindManual")}
              aria-label={t("wd.bindManual")}
              disabled={typed.trim() === ""}
              onClick={bindTyped}
              className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-primary hover:bg-accent disabled:text-muted-foreground/50"
            >
              <Check size={14} />
            </button>
          </div>
          <div className="mt-1.5 flex items-center gap-1 px-1">
            <button
              type="button"
              title={t("wd.parent")}
              aria-label={t("wd.parent")}
              disabled={!listing?.parentPath || loading}
              onClick={() => void browse(listing?.parentPath ?? null)}
              className="flex h-6 w-6 shrink-0 items-center justify-center rounded-md hover:bg-accent disabled:opacity-40"
            >
              <ArrowUp size={12} />
            </button>
            <span
              className="min-w-0 flex-1 truncate font-mono text-[10px] text-muted-foreground"
              data-testid="listing-path"
            >
              {listing?.path ?? "…"}
            </span>
          </div>
          <div className="panel-scroll mt-1 max-h-[14rem] overflow-y-auto px-1">
            {browseError ? (
              <p className="px-1 py-1 text-[10px] break-all text-warning">{browseError}</p>
            ) : (
              visible.length === 0 && (
                <p className="px-1 py-1 text-[11px] text-muted-foreground">
                  {loading ? t("wd.loading") : t("wd.noSubdirs")}
                </p>
              )
            )}
            {visible.map((entry, index) => {
              // A name that is not UTF-8 text reaches the page lossily: its path names no folder.
              const unusable = entry.error === "invalid-name";
              const unusableTitle = t("wd.invalidName");
              return (
                <div
                  key={`${index}:${entry.absolutePath}`}
                  data-testid="folder-entry"
                  className="flex items-center rounded-md hover:bg-accent"
                >
                  <button
                    type="button"
                    disabled={unusable}
                    title={unusable ? unusableTitle : entry.absolutePath}
                    onClick={() => void browse(entry.absolutePath)}
                    className="flex min-w-0 flex-1 items-center gap-1.5 px-1.5 py-1 text-left disabled:opacity-50"
                  >
                    <FolderOpen size={13} className="shrink-0 text-primary/80" />
                    <span className="truncate">{entry.name}</span>
                  </button>
                  <button
                    type="button"
                    disabled={unusable}
                    title={
                      unusable ? unusableTitle : t("wd.pickTitle", { path: entry.absolutePath })
                    }
                    aria-label={
                      unusable ? unusableTitle : t("wd.pickTitle", { path: entry.absolutePath })
                    }
                    onClick={() => pick(entry.absolutePath)}
                    className={joinClasses(
                      "flex h-6 w-6 shrink-0 items-center justify-center rounded-md hover:bg-background disabled:opacity-50",
                      entry.absolutePath === workdir ? "text-primary" : "text-muted-foreground/50",
                    )}
                  >
                    <Check size={13} />
                  </button>
                </div>
              );
            })}
          </div>
          <Separator />
          <p className="px-1.5 pb-0.5 text-[10px] opacity-70">{t("wd.footer")}</p>
        </div>
      )}
    </div>
  );
}
