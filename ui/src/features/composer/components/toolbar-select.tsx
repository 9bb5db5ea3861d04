import { Check, ChevronDown } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useDismiss } from "@/components/ui/use-dismiss";
import { joinClasses } from "@/lib/join-classes";

export interface SelectOption {
  value: string;
  label: string;
  description?: string;
}

export interface ToolbarSelectProps {
  icon: ReactNode;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  title: string;
  // Tailwind max-width of the trigger, e.g. "max-w-[10rem]".
  triggerWidth?: string;
  align?: "left" | "right";
  triggerClassName?: string;
}

export const POPUP_LOOK =
  "composer-popup-in absolute bottom-full z-[var(--z-popover)] mb-2 rounded-xl border border-border bg-popover p-1.5 text-popover-foreground shadow-popup";

// A compact select: a trigger with the chosen option's label and a popup list above it.
export function ToolbarSelect({
  icon,
  value,
  options,
  onChange,
  title,
  triggerWidth,
  align = "left",
  triggerClassName,
}: ToolbarSelectProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, [root], close);
  const selected = options.find((o) => o.value === value);
  return (
    <div ref={root} className="relative min-w-0">
      <button
        type="button"
        title={title}
        aria-label={title}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className={joinClasses(
          "flex h-7 min-w-0 items-center gap-1 rounded-md px-2 text-xs text-muted-foreground hover:bg-accent hover:text-accent-foreground",
          open && "bg-accent text-accent-foreground",
          triggerWidth,
          triggerClassName,
        )}
      >
        <span className="shrink-0">{icon}</span>
        <span className="min-w-0 truncate" data-testid="select-label">
          {selected?.label ?? ""}
        </span>
        <ChevronDown
          size={12}
          className={joinClasses("shrink-0 opacity-60 transition-transform", open && "rotate-180")}
        />
      </button>
      {open && (
        <div
          role="listbox"
          aria-label={title}
          className={joinClasses(
            POPUP_LOOK,
            "w-max max-w-[20rem] min-w-[11rem]",
            align === "left" ? "left-0" : "right-0",
          )}
        >
          {options.map((o) => {
            const chosen = o.value === value;
            return (
              <button
                key={o.value}
                type="button"
                role="option"
                aria-selected={chosen}
                title={o.description ? `${o.label} · ${o.description}` : o.label}
                onClick={() => {
                  onChange(o.value);
                  close();
                }}
                className={joinClasses(
                  "flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-accent",
                  chosen && "bg-accent/60",
                )}
              >
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-xs font-medium text-foreground">
                    {o.label}
                  </span>
                  {o.description && (
                    <span className="block truncate text-[10px] text-muted-foreground">
                      {o.description}
                    </span>
                  )}
                </span>
                {chosen && <Check size={14} className="shrink-0 text-primary" />}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
