import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import type { TextKey } from "./keys";
import {
  readLangMode,
  resolveLocale,
  systemLocale,
  translate,
  writeLangMode,
  type LanguageMode,
  type Locale,
  type TextVars,
} from "./language";

export interface I18nValue {
  langMode: LanguageMode;
  setLangMode: (mode: LanguageMode) => void;
  locale: Locale;
  t: (key: TextKey, vars?: TextVars) => string;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  // Both are read once for the life of the provider.
  const [system] = useState(systemLocale);
  const [langMode, setMode] = useState<LanguageMode>(readLangMode);
  const setLangMode = useCallback((mode: LanguageMode) => {
    setMode(mode);
    writeLangMode(mode);
  }, []);
  const locale = resolveLocale(langMode, system);
  const value = useMemo<I18nValue>(
    () => ({
      langMode,
      setLangMode,
      locale,
      t: (key, vars) => translate(locale, key, vars),
    }),
    [langMode, setLangMode, locale],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) {
    throw new Error("useI18n must be used within <I18nProvider>");
  }
  return value;
}
