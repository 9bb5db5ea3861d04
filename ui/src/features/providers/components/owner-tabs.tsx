import { Globe } from "lucide-react";
import { ON_FILL_RING } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";

export interface OwnerTab {
  id: string;
  name: string;
}

export interface OwnerTabsProps {
  tabs: readonly OwnerTab[];
  activeId: string;
  onSelect: (id: string) => void;
}

// General ("") and one tab per agent; the row scrolls sideways when it overflows.
export function OwnerTabs({ tabs, activeId, onSelect }: OwnerTabsProps) {
  return (
    <div role="tablist" className="panel-scroll flex gap-1 overflow-x-auto pb-0.5">
      {tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          aria-selected={tab.id === activeId}
          title={tab.name}
          onClick={() => onSelect(tab.id)}
          className={joinClasses(
            "flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-[11px] [&_svg]:size-3",
            tab.id === activeId
              ? `bg-primary text-primary-foreground ${ON_FILL_RING}`
              : "text-muted-foreground hover:bg-accent hover:text-foreground",
          )}
        >
          {tab.id === "" && <Globe />}
          <span className="max-w-[140px] truncate">{tab.name}</span>
        </button>
      ))}
    </div>
  );
}
