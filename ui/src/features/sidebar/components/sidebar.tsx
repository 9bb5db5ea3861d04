import {
  Archive,
  ArchiveRestore,
  ChevronDown,
  Feather,
  Folder,
  FolderOpen,
  Layers,
  Pin,
  PinOff,
  SquarePen,
  Trash2,
} from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { moveAmongItems, useDismiss } from "@/components/ui/use-dismiss";
import { joinClasses } from "@/lib/join-classes";
import { lastPathSegment } from "@/lib/paths";
import type { ConversationSummary } from "@/lib/records";
import { BRAND_TEXT, useI18n } from "@/strings";
import {
  ALL,
  FILTER_POPUP_WIDTH,
  UNBOUND,
  filterPopupPlace,
  groupConversations,
  rowTime,
} from "../lib/groups";

export interface SidebarProps {
  conversations: ConversationSummary[];
  openId: string | null;
  dirFilter: string;
  onDirFilterChange: (filter: string) => void;
  collapsedGroups: Record<string, boolean>;
  onToggleGroup: (key: string) => void;
  recentFolders: string[];
  runtimeState: string;
  agentNames: Record<string, string>;
  locale: string;
  onNewChat: () => void;
  onOpen: (id: string) => void;
  onTogglePin: (id: string, pinned: boolean) => void;
  onArchive: (id: string) => void;
  onRestore: (id: string) => void;
  onDelete: (id: string) => void;
  onOpenSettings: () => void;
}

const RUNTIME_LABELS: Record<string, [string, string]> = {
  online: ["online", BRAND_TEXT.online],
  starting: ["starting", BRAND_TEXT.starting],
};
const OFFLINE: [string, string] = ["offline", BRAND_TEXT.offline];

export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const { t } = useI18n();
  const { conversations, dirFilter, collapsedGroups } = props;
  const groups = groupConversations(conversations, dirFilter);
  const hasOpen = conversations.some((c) => !c.archived);
  const archived = conversations.filter((c) => c.archived);
  const [dotClass, dotLabel] = RUNTIME_LABELS[props.runtimeState] ?? OFFLINE;
  const filterName =
    dirFilter === ALL
      ? t("side.filterAll")
      : dirFilter === UNBOUND
        ? t("side.unbound")
        : lastPathSegment(dirFilter);

  return (
    <aside className="flex w-52 shrink-0 flex-col overflow-hidden rounded-lg border border-border bg-card shadow-sm">
      <div className="flex h-9 shrink-0 items-center gap-1.5 px-3">
        <Feather size={14} className="shrink-0 text-primary" aria-hidden="true" />
        <span className="font-mono text-[11px] font-semibold text-primary">{BRAND_TEXT.name}</span>
        <span className="ml-auto flex items-center gap-1" data-testid="brand-runtime">
          <span className={joinClasses("runtime-dot h-1.5 w-1.5", dotClass)} />
          <span className="text-[9px] tracking-wide text-muted-foreground">{dotLabel}</span>
        </span>
      </div>
      <div className="px-2 pb-1.5">
        <button
          type="button"
          onClick={props.onNewChat}
          className={joinClasses(
            "flex h-8 w-full items-center gap-2 rounded-md px-2 text-left text-xs hover:bg-accent",
            props.openId === null && "bg-accent font-medium",
          )}
        >
          <SquarePen size={14} />
          {t("side.newChat")}
        </button>
      </div>
      <nav
        aria-label={t("side.chats")}
        className="panel-scroll min-h-0 flex-1 overflow-y-auto px-2 pb-2"
      >
        <div className="flex h-7 items-center gap-1 px-1">
          <span className="min-w-0 flex-1 truncate text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase">
            {filterName}
          </span>
          <DirectoryFilter
            current={dirFilter}
            dirs={props.recentFolders}
            onSelect={props.onDirFilterChange}
          />
        </div>
        {!hasOpen ? (
          <p className="px-1 py-2 text-[11px] leading-relaxed text-muted-foreground">
            {t("side.empty")}
          </p>
        ) : groups.length === 0 ? (
          <p className="px-1 py-2 text-[11px] leading-relaxed text-muted-foreground">
            {t("side.groupEmpty")}
          </p>
        ) : (
          groups.map((group) => {
            const collapsed = collapsedGroups[group.key] === true;
            const unbound = group.key === UNBOUND;
            return (
              <section key={group.key} className="mb-1" data-testid="conversation-group">
                <button
                  type="button"
                  title={
                    unbound ? t("side.unboundTooltip") : t("side.groupTooltip", { path: group.key })
                  }
                  aria-expanded={!collapsed}
                  onClick={() => props.onToggleGroup(group.key)}
                  className="flex h-7 w-full items-center gap-1 rounded-md px-1 text-left text-[11px] text-muted-foreground hover:bg-accent"
                >
                  <ChevronDown
                    size={12}
                    className={joinClasses(
                      "shrink-0 transition-transform",
                      collapsed && "-rotate-90",
                    )}
                  />
                  <Folder size={12} className="shrink-0" />
                  <span className="min-w-0 flex-1 truncate font-medium">
                    {unbound ? t("side.unbound") : lastPathSegment(group.key)}
                  </span>
                  <span className="text-[10px] tabular-nums">{group.conversations.length}</span>
                </button>
                {!collapsed &&
                  group.conversations.map((c) => (
                    <ConversationRow key={c.id} conversation={c} {...props} />
                  ))}
              </section>
            );
          })
        )}
        {archived.length > 0 && (
          <section data-testid="archived-section">
            <div className="mx-1 my-2 border-t border-border" />
            <h2 className="px-1 pb-1 text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase">
              {t("side.archived")}
            </h2>
            {archived.map((c) => (
              <ConversationRow key={c.id} conversation={c} {...props} />
            ))}
          </section>
        )}
      </nav>
      <div className="shrink-0 border-t border-border p-2">
        <button
          type="button"
          title={t("side.settingsTooltip")}
          onClick={props.onOpenSettings}
          className="flex h-8 w-full items-center gap-2 rounded-md px-2 text-left text-xs hover:bg-accent"
        >
          <span aria-hidden="true">⚙</span>
          {t("side.settings")}
        </button>
      </div>
    </aside>
  );
});

function RowButton({
  title,
  onClick,
  danger,
  children,
}: {
  title: string;
  onClick: () => void;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      className={joinClasses(
        "flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-background hover:text-foreground",
        danger && "hover:text-destructive",
      )}
    >
      {children}
    </button>
  );
}

function ConversationRow({
  conversation: c,
  openId,
  agentNames,
  locale,
  onOpen,
  onTogglePin,
  onArchive,
  onRestore,
  onDelete,
}: SidebarProps & { conversation: ConversationSummary }) {
  const { t } = useI18n();
  const title = c.title ?? t("side.untitled");
  return (
    <div
      data-testid="conversation-row"
      className={joinClasses(
        "group flex items-center gap-0.5 rounded-md pr-1 hover:bg-accent/70",
        c.id === openId && !c.archived && "bg-accent font-medium",
      )}
    >
      <button
        type="button"
        title={title}
        disabled={c.archived}
        onClick={() => onOpen(c.id)}
        className="min-w-0 flex-1 rounded-md py-1.5 pr-1 pl-2 text-left disabled:cursor-default"
      >
        <span className="flex items-center gap-1 text-xs">
          {c.isPinned && <Pin size={10} className="shrink-0 text-primary" aria-hidden="true" />}
          <span className="truncate">{title}</span>
        </span>
        {/* The time stays whole; the agent and count give way first. */}
        <span className="flex min-w-0 gap-1 text-[9px] font-normal text-muted-foreground">
          <span className="truncate">
            {agentNames[c.agentId] ?? c.agentId} · {t("side.msgCount", { n: c.messageCount })} ·
          </span>{" "}
          <span className="shrink-0">{rowTime(c.updatedAtMs, locale)}</span>
        </span>
      </button>
      <div className="hidden group-focus-within:flex group-hover:flex">
        {c.archived ? (
          <>
            <RowButton title={t("side.restore")} onClick={() => onRestore(c.id)}>
              <ArchiveRestore size={13} />
            </RowButton>
            <RowButton title={t("side.deleteForever")} danger onClick={() => onDelete(c.id)}>
              <Trash2 size={13} />
            </RowButton>
          </>
        ) : (
          <>
            <RowButton
              title={t(c.isPinned ? "side.unpin" : "side.pin")}
              onClick={() => onTogglePin(c.id, !c.isPinned)}
            >
              {c.isPinned ? <PinOff size={13} /> : <Pin size={13} />}
            </RowButton>
            <RowButton title={t("side.archive")} onClick={() => onArchive(c.id)}>
              <Archive size={13} />
            </RowButton>
          </>
        )}
      </div>
    </div>
  );
}

interface DirectoryFilterProps {
  current: string;
  dirs: string[];
  onSelect: (value: string) => void;
}

const ITEM = "[role=menuitem]";

export function DirectoryFilter({ current, dirs, onSelect }: DirectoryFilterProps) {
  const { t } = useI18n();
  const trigger = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const close = useCallback(() => setPlace(null), []);
  useDismiss(place !== null, [trigger, popup], close, trigger);
  const open = place !== null;
  // Opening puts focus on the current entry.
  useEffect(() => {
    if (open) {
      const current = popup.current?.querySelector<HTMLElement>("[data-current]");
      (current ?? popup.current?.querySelector<HTMLElement>(ITEM))?.focus({ preventScroll: true });
    }
  }, [open]);

  const toggle = () => {
    if (place) {
      close();
      return;
    }
    const rect = trigger.current?.getBoundingClientRect();
    setPlace(filterPopupPlace({ left: rect?.left ?? 0, bottom: rect?.bottom ?? 0 }, innerWidth));
  };
  const item = (value: string, label: string, icon: ReactNode, title?: string) => (
    <button
      key={value}
      type="button"
      role="menuitem"
      tabIndex={-1}
      data-current={value === current ? "" : undefined}
      title={title ?? label}
      onClick={() => {
        onSelect(value);
        close();
        trigger.current?.focus();
      }}
      className={joinClasses(
        "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-xs hover:bg-accent",
        value === current && "bg-accent/60 font-medium",
      )}
    >
      {icon}
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {value === current && <span className="text-primary">✓</span>}
    </button>
  );

  return (
    <>
      <button
        ref={trigger}
        type="button"
        title={t("side.filterTooltip")}
        aria-label={t("side.filterTooltip")}
        aria-expanded={place !== null}
        onClick={toggle}
        className={joinClasses(
          "flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-accent",
          current !== ALL && "bg-accent text-primary",
        )}
      >
        <FolderOpen size={13} />
      </button>
      {/* Fixed, so the list's scrolling does not cut it; inside the list's landmark. */}
      {place && (
        <div
          ref={popup}
          role="menu"
          aria-label={t("side.filterTooltip")}
          onKeyDown={(event) => {
            if (!moveAmongItems(event, popup.current, ITEM) && event.key === "Tab") {
              close();
              trigger.current?.focus();
            }
          }}
          style={{ left: place.left, top: place.top, width: FILTER_POPUP_WIDTH }}
          className="composer-popup-in panel-scroll fixed z-[var(--z-popover)] max-h-[60vh] overflow-y-auto rounded-xl border border-border bg-popover p-1.5 text-popover-foreground shadow-popup"
        >
          {item(ALL, t("side.filterAll"), <Layers size={13} className="shrink-0" />)}
          {item(UNBOUND, t("side.unbound"), <Folder size={13} className="shrink-0" />)}
          {dirs.length > 0 && (
            <>
              <div className="my-1 border-t border-border" />
              <div className="px-2 py-1 text-[10px] font-semibold tracking-[0.6px] text-muted-foreground uppercase">
                {t("side.byDir")}
              </div>
              {dirs.map((dir) =>
                item(dir, lastPathSegment(dir), <FolderOpen size={13} className="shrink-0" />, dir),
              )}
            </>
          )}
        </div>
      )}
    </>
  );
}
