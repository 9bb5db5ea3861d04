// The pieces that the four agent editors draw alike: the config-file line, the key badge, the
// two-click delete, the form frame, labelled fields, the fetch button and the error lines.
import {
  ChevronDown,
  ChevronRight,
  File,
  FileJson,
  Loader2,
  RefreshCw,
  Trash2,
  X,
} from "lucide-react";
import type { InputHTMLAttributes, ReactNode } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { joinClasses } from "@/lib/join-classes";
import { useI18n } from "@/strings";
import type { FetchError } from "./use-editor-state";
import { urlWithoutScheme } from "./rules";

export function Spinner({ className }: { className?: string }) {
  return <Loader2 className={joinClasses("size-3.5 animate-spin", className)} aria-hidden />;
}

export function CenteredSpinner() {
  return (
    <div className="flex justify-center py-4 text-muted-foreground">
      <Spinner className="size-4" />
    </div>
  );
}

export function ConfigFileLine({
  path,
  exists,
  braces = false,
}: {
  path: string;
  exists?: boolean;
  braces?: boolean;
}) {
  const { t } = useI18n();
  if (path === "") {
    return null;
  }
  const Icon = braces ? FileJson : File;
  return (
    <div
      className="flex min-w-0 items-center gap-1.5 font-mono text-[11px] text-muted-foreground"
      title={path}
    >
      <Icon className="size-3 shrink-0" aria-hidden />
      <span className="truncate">{path}</span>
      {exists === false && (
        <Badge variant="secondary" className="shrink-0 px-1.5 py-0 font-sans text-[10px]">
          {t("oc.notCreated")}
        </Badge>
      )}
    </div>
  );
}

export function KeyBadge({ apiKey }: { apiKey: string }) {
  const { t } = useI18n();
  return apiKey !== "" ? (
    <Badge variant="success" className="shrink-0 px-1.5 py-0 text-[10px] whitespace-nowrap">
      {t("mp.keySet")}
    </Badge>
  ) : (
    <Badge
      variant="secondary"
      className="shrink-0 px-1.5 py-0 text-[10px] whitespace-nowrap opacity-70"
    >
      {t("mp.keyMissing")}
    </Badge>
  );
}

// A base URL in a list row: without its scheme, cut, the full URL as tooltip; "—" when empty.
export function ListUrl({ url }: { url: string }) {
  return (
    <span className="min-w-0 truncate font-mono text-[11px] text-muted-foreground" title={url}>
      {url === "" ? "—" : urlWithoutScheme(url)}
    </span>
  );
}

// Two clicks on the same button: the first arms it, the one on the armed button deletes.
export function DeleteButton({
  armed,
  disabled,
  onClick,
}: {
  armed: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  const { t } = useI18n();
  return (
    <Button
      variant={armed ? "destructive" : "ghost"}
      size={armed ? "sm" : "icon"}
      className={armed ? "h-6 px-2 text-[11px]" : "h-6 w-6"}
      title={t("mp.delete")}
      aria-label={armed ? t("mp.confirmDelete") : t("mp.delete")}
      disabled={disabled}
      onClick={onClick}
    >
      <Trash2 className="size-3.5" />
      {armed && <span>{t("mp.confirmDelete")}</span>}
    </Button>
  );
}

export function IconButton({
  title,
  disabled,
  onClick,
  children,
}: {
  title: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Button
      variant="ghost"
      size="icon"
      className="h-6 w-6"
      title={title}
      aria-label={title}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </Button>
  );
}

export function ErrorText({ text }: { text: string | null }) {
  if (text === null) {
    return null;
  }
  return (
    <p role="alert" className="text-xs break-all text-destructive">
      {text}
    </p>
  );
}

export function FieldLabel({ children }: { children: ReactNode }) {
  return <span className="text-[11px] text-muted-foreground">{children}</span>;
}

export function Hint({ children, error = false }: { children: ReactNode; error?: boolean }) {
  return (
    <span
      className={joinClasses("text-[11px]", error ? "text-destructive" : "text-muted-foreground")}
    >
      {children}
    </span>
  );
}

interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange"> {
  label?: string;
  mono?: boolean;
  invalid?: boolean;
  below?: ReactNode;
  onValue: (value: string) => void;
}

export const inputLook =
  "h-8 w-full min-w-0 rounded-md border bg-card px-2 text-xs outline-none " +
  "focus-visible:ring-1 focus-visible:ring-ring disabled:opacity-60";

export function TextField({
  label,
  mono,
  invalid,
  below,
  onValue,
  className,
  ...rest
}: TextFieldProps) {
  const input = (
    <input
      {...rest}
      aria-label={rest["aria-label"] ?? label}
      aria-invalid={invalid || undefined}
      className={joinClasses(
        inputLook,
        invalid ? "border-destructive" : "border-border",
        mono && "font-mono",
        className,
      )}
      onChange={(event) => onValue(event.target.value)}
    />
  );
  if (label === undefined) {
    return input;
  }
  return (
    <label className="flex min-w-0 flex-col gap-1">
      <FieldLabel>{label}</FieldLabel>
      {input}
      {below}
    </label>
  );
}

// A password field for the provider's secret: never auto-completed.
export function ApiKeyField({
  value,
  onValue,
  hint,
}: {
  value: string;
  onValue: (value: string) => void;
  hint?: string;
}) {
  const { t } = useI18n();
  return (
    <TextField
      label={t("mp.apiKey")}
      type="password"
      autoComplete="off"
      mono
      placeholder={t("mp.apiKeyPlaceholder")}
      value={value}
      onValue={onValue}
      below={hint !== undefined && <Hint>{hint}</Hint>}
    />
  );
}

export function SelectField({
  label,
  value,
  choices,
  onValue,
  hint,
}: {
  label: string;
  value: string;
  choices: readonly { value: string; label: string }[];
  onValue: (value: string) => void;
  hint?: string;
}) {
  return (
    <label className="flex min-w-0 flex-col gap-1">
      <FieldLabel>{label}</FieldLabel>
      <select
        aria-label={label}
        className={joinClasses(inputLook, "border-border")}
        value={value}
        onChange={(event) => onValue(event.target.value)}
      >
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      {hint !== undefined && <Hint>{hint}</Hint>}
    </label>
  );
}

export function FetchButton({
  fetching,
  disabled,
  onClick,
}: {
  fetching: boolean;
  disabled: boolean;
  onClick: () => void;
}) {
  const { t } = useI18n();
  return (
    <Button
      variant="outline"
      size="sm"
      className="h-6 px-2 text-[11px]"
      title={t("oc.fetchModels")}
      disabled={fetching || disabled}
      onClick={onClick}
    >
      {fetching ? <Spinner /> : <RefreshCw className="size-3.5" />}
      {fetching ? t("mp.fetching") : t("oc.fetchModels")}
    </Button>
  );
}

export function FetchErrorText({ error }: { error: FetchError | null }) {
  const { t } = useI18n();
  if (error === null) {
    return null;
  }
  const text = error.detail === undefined ? t(error.key) : `${t(error.key)}: ${error.detail}`;
  return <p className="text-[11px] break-all text-warning">{text}</p>;
}

export function AdvancedToggle({
  open,
  onToggle,
  children,
}: {
  open: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div className="flex flex-col gap-1.5">
      <button
        type="button"
        aria-expanded={open}
        className="flex items-center gap-1 self-start text-[11px] text-muted-foreground hover:text-foreground"
        onClick={onToggle}
      >
        {open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
        {t("mp.advanced")}
      </button>
      {open && children}
    </div>
  );
}

// The frame of the four forms: title and ×, the hint box, the fields, the error slot, and
// Cancel / Save at the right.
export function FormFrame({
  title,
  hint,
  busy,
  canSave,
  error,
  onCancel,
  onSave,
  children,
}: {
  title: string;
  hint: string;
  busy: boolean;
  canSave: boolean;
  error?: string | null;
  onCancel: () => void;
  onSave: () => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div
      role="group"
      aria-label={title}
      className="flex flex-col gap-2.5 rounded-md border border-border bg-card p-3"
    >
      <div className="flex items-center justify-between gap-2">
        <h4 className="text-xs font-semibold">{title}</h4>
        <Button
          variant="ghost"
          size="icon"
          className="h-6 w-6"
          title={t("mp.cancel")}
          aria-label={t("mp.cancel")}
          onClick={onCancel}
        >
          <X className="size-3.5" />
        </Button>
      </div>
      <p className="rounded-md bg-muted px-2 py-1.5 text-[11px] text-muted-foreground">{hint}</p>
      {children}
      {error !== undefined && <ErrorText text={error} />}
      <div className="flex justify-end gap-2">
        <Button variant="outline" size="sm" disabled={busy} onClick={onCancel}>
          {t("mp.cancel")}
        </Button>
        <Button size="sm" disabled={!canSave} onClick={onSave}>
          {busy && <Spinner />}
          {t("mp.save")}
        </Button>
      </div>
    </div>
  );
}

export function ModelsHeading({ label, children }: { label: string; children?: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-2">
      <FieldLabel>{label}</FieldLabel>
      <div className="flex items-center gap-1">{children}</div>
    </div>
  );
}

export function EmptyState({
  title,
  hint,
  children,
}: {
  title: string;
  hint: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center gap-1 py-4 text-center">
      <p className="text-xs font-medium">{title}</p>
      <p className="text-[11px] text-muted-foreground">{hint}</p>
      {children}
    </div>
  );
}
