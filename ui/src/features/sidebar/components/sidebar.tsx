import { Settings, SquarePen } from "lucide-react";
import { Button } from "@/components/ui/button";
import type { ConversationSummary } from "@/lib/records";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";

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

// A plain list of the open conversations; grouping, filtering, pinning and archiving come with
// the sidebar's own work.
export function Sidebar({
  conversations,
  openId,
  onNewChat,
  onOpen,
  onOpenSettings,
}: SidebarProps) {
  const { t } = useI18n();
  const shown = conversations.filter((c) => !c.archived);
  return (
    <aside className="flex w-52 shrink-0 flex-col rounded-lg border border-border bg-card shadow-sm">
      <div className="p-2">
        <Button variant="outline" size="sm" className="w-full justify-start" onClick={onNewChat}>
          <SquarePen />
          {t("side.newChat")}
        </Button>
      </div>
      <nav className="panel-scroll min-h-0 flex-1 overflow-y-auto px-2">
        {shown.length === 0 ? (
          <p className="px-1 py-2 text-[11px] text-muted-foreground">{t("side.empty")}</p>
        ) : (
          shown.map((c) => (
            <button
              key={c.id}
              type="button"
              onClick={() => onOpen(c.id)}
              className={joinClasses(
                "block w-full truncate rounded-md px-2 py-1.5 text-left text-xs hover:bg-accent",
                c.id === openId && "bg-accent font-medium",
              )}
            >
              {c.title || t("side.untitled")}
            </button>
          ))
        )}
      </nav>
      <div className="border-t border-border p-2">
        <Button
          variant="ghost"
          size="sm"
          className="w-full justify-start"
          title={t("side.settingsTooltip")}
          onClick={onOpenSettings}
        >
          <Settings />
          {t("side.settings")}
        </Button>
      </div>
    </aside>
  );
}
