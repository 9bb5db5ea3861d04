import { en } from "./en";
import { zh } from "./zh";

export type Locale = "zh" | "en";
export type LanguageMode = "system" | Locale;
export type TextVars = Record<string, string | number>;

export const LANG_MODE_KEY = "quilltap.langMode";
const SUPPORTED: readonly Locale[] = ["zh", "en"];
const TABLES: Record<Locale, Readonly<Record<string, string>>> = { zh, en };

// The system language from a navigator language tag: a supported language when the tag equals
// it or starts with it followed by "-" or "_"; English otherwise.
export function detectLocale(tag: string | undefined | null): Locale {
  const lower = (tag ?? "").toLowerCase();
  for (const lang of SUPPORTED) {
    if (lower === lang || lower.startsWith(`${lang}-`) || lower.startsWith(`${lang}_`)) {
      return lang;
    }
  }
  return "en";
}

export function systemLocale(): Locale {
  return detectLocale(typeof navigator === "undefined" ? "en" : navigator.language);
}

// The stored mode; anything but the three exact values, or unreadable storage, is "system".
export function readLangMode(): LanguageMode {
  try {
    const value = window.localStorage.getItem(LANG_MODE_KEY);
    return value === "zh" || value === "en" || value === "system" ? value : "system";
  } catch {
    return "system";
  }
}

export function writeLangMode(mode: LanguageMode): void {
  try {
    window.localStorage.setItem(LANG_MODE_KEY, mode);
  } catch {
    // Only the persistence of the choice is lost.
  }
}

export function resolveLocale(mode: LanguageMode, system: Locale): Locale {
  return mode === "system" ? system : mode;
}

// The text of a key in the locale's table, else the Chinese one, else the key itself, with
// every "{name}" of vars replaced; unknown placeholders stay as they are.
export function translate(locale: string, key: string, vars?: TextVars): string {
  const table = locale === "zh" ? TABLES.zh : TABLES.en;
  let text = table[key] ?? TABLES.zh[key] ?? key;
  if (vars) {
    for (const [name, value] of Object.entries(vars)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

export function localeTag(locale: string): string {
  return locale === "zh" ? "zh-CN" : "en-US";
}

// Long weekday, hour and minute on a 24-hour clock; nothing for a missing or zero time.
export function messageTime(ms: number | null | undefined, locale: string): string {
  if (!ms) {
    return "";
  }
  return new Intl.DateTimeFormat(localeTag(locale), {
    weekday: "long",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(new Date(ms));
}
