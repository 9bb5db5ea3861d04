import { Bot, Cpu, Folder, ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";

export interface PickerOption {
  value: string;
  label: string;
  description?: string;
}

interface PickerProps {
  title: string;
  icon: ReactNode;
  value: string;
  options: PickerOption[];
  onChange: (value: string) => void;
  className?: string;
}

// A native list in place of the composer's popup pickers, which come with the composer's work.
function Picker({ title, icon, value, options, onChange, className }: PickerProps) {
  return (
    <label
      className={joinClasses(
        "flex h-7 min-w-0 items-center gap-1 rounded-md px-1.5 text-[11px] text-muted-foreground hover:bg-accent",
        className,
      )}
    >
      {icon}
      <select
        title={title}
        aria-label={title}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="min-w-0 truncate bg-transparent text-foreground outline-none"
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} title={o.description}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function AgentPicker(props: Omit<PickerProps, "title" | "icon">) {
  const { t } = useI18n();
  return (
    <Picker
      {...props}
      title={t("bar.switchAgent")}
      icon={<Bot size={12} />}
      className="max-w-[10rem]"
    />
  );
}

export function ModelPicker(props: Omit<PickerProps, "title" | "icon">) {
  const { t } = useI18n();
  return (
    <Picker
      {...props}
      title={t("bar.pickModel")}
      icon={<Cpu size={12} />}
      className="max-w-[12rem]"
    />
  );
}

export function ApprovalPicker(props: Omit<PickerProps, "title" | "icon">) {
  const { t } = useI18n();
  const tone =
    props.value === "askAll" ? "text-warning" : props.value === "auto" ? "text-success" : undefined;
  return (
    <Picker
      {...props}
      title={t("bar.approval")}
      icon={<ShieldCheck size={12} />}
      className={joinClasses("max-w-[9rem]", tone)}
    />
  );
}

export interface WorkdirPickerProps {
  workdir: string | null;
  recentDirs: string[];
  hint?: string;
  onChange: (path: string | null) => void;
}

// Shows the folder; browsing and choosing come with the composer's work.
export function WorkdirPicker({ workdir, hint }: WorkdirPickerProps) {
  const { t } = useI18n();
  return (
    <div
      className="flex h-7 items-center gap-1.5 border-b border-input-border px-3 text-[11px] text-muted-foreground"
      title={hint ?? t("wd.hintDefault")}
    >
      <Folder size={12} />
      <span className="min-w-0 truncate font-mono select-text">{workdir ?? t("wd.unset")}</span>
      {!workdir && <span className="shrink-0">{t("wd.unsetHint")}</span>}
    </div>
  );
}
