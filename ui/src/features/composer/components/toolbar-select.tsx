import { Check, ChevronDown } from "lucide-react";
import {
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { moveAmongItems, useDismiss } from "@/components/ui/use-dismiss";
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

const OPTION = "[role=option]";

// A compact select: a trigger with the chosen option's label and a popup list above it, worked
// as a listbox: arrows, Home and End move among the options, Enter or Space chooses, Escape
// closes; choosing or closing gives focus back to the trigger. The trigger's name is its label,
// then its title.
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
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, [root], close, trigger);
  const selected = options.find((o) => o.value === value);
  const label = selected?.label ?? "";
  // Opening puts focus on the chosen option (or the first).
  useEffect(() => {
    if (open) {
      const chosen = list.current?.querySelector<HTMLElement>("[aria-selected=true]");
      (chosen ?? list.current?.querySelector<HTMLElement>(OPTION))?.focus({ preventScroll: true });
    }
  }, [open]);
  const choose = (next: string) => {
    onChange(next);
    close();
    trigger.current?.focus();
  };
  const onTriggerKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!open && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
      event.preventDefault();
      setOpen(true);
    }
  };
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (moveAmongItems(event, list.current, OPTION)) {
      return;
    }
    const at = document.activeElement as HTMLElement | null;
    if ((event.key === "Enter" || event.key === " ") && at?.dataset.value !== undefined) {
      event.preventDefault();
      choose(at.dataset.value);
    } else if (event.key === "Tab") {
      close();
    }
  };
  return (
    <div ref={root} className="relative min-w-0">
      <button
        ref={trigger}
        type="button"
        title={title}
        aria-label={label ? `${label}, ${title}` : title}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={onTriggerKey}
        className={joinClasses(
          "flex h-7 min-w-0 items-center gap-1 rounded-md px-2 text-xs text-muted-foreground hover:bg-accent hover:text-accent-foreground",
          open && "bg-accent text-accent-foreground",
          triggerWidth,
          triggerClassName,
        )}
      >
        <span className="shrink-0">{icon}</span>
        <span className="min-w-0 truncate" data-testid="select-label">
          {label}
        </span>
        <ChevronDown
          size={12}
          className={joinClasses("shrink-0 opacity-60 transition-transform", open && "rotate-180")}
        />
      </button>
      {open && (
        <div
          ref={list}
          id={listId}
          role="listbox"
          aria-label={title}
          onKeyDown={onListKey}
          className={joinClasses(
            POPUP_LOOK,
            "w-max max-w-[20rem] min-w-[11rem]",
            align === "left" ? "left-0" : "right-0",
          )}
        >
          {options.map((o) => {
            const chosen = o.value === value;
            return (
              <div
                key={o.value}
                role="option"
                tabIndex={-1}
                aria-selected={chosen}
                data-value={o.value}
                title={o.description ? `${o.label} · ${o.description}` : o.label}
                onClick={() => choose(o.value)}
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
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
