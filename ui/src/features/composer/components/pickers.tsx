import { Bot, Cpu, ShieldCheck, SquareTerminal } from "lucide-react";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";
import { ToolbarSelect, type SelectOption } from "./toolbar-select";

export type PickerOption = SelectOption;

interface PickerProps {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
}

export function AgentPicker(props: PickerProps) {
  const { t } = useI18n();
  return (
    <ToolbarSelect
      {...props}
      title={t("bar.switchAgent")}
      icon={<Bot size={14} />}
      triggerWidth="max-w-[10rem]"
    />
  );
}

export function ModelPicker(props: PickerProps) {
  const { t } = useI18n();
  return (
    <ToolbarSelect
      {...props}
      title={t("bar.pickModel")}
      icon={<Cpu size={14} />}
      triggerWidth="max-w-[12rem]"
    />
  );
}

export function ApprovalPicker(props: PickerProps) {
  const { t } = useI18n();
  const tone =
    props.value === "askAll" ? "text-warning" : props.value === "auto" ? "text-success" : undefined;
  return (
    <ToolbarSelect
      {...props}
      title={t("bar.approval")}
      icon={<ShieldCheck size={14} />}
      triggerWidth="max-w-[9rem]"
      triggerClassName={tone}
    />
  );
}

export function TerminalToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      title={t("bar.terminal")}
      aria-label={t("bar.terminal")}
      aria-pressed={open}
      onClick={onToggle}
      className={joinClasses(
        "ml-auto flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-accent",
        open && "bg-accent text-primary",
      )}
    >
      <SquareTerminal size={15} />
    </button>
  );
}
