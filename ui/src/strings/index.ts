export { I18nProvider, useI18n, type I18nValue } from "./i18n-provider";
export type { TextKey } from "./keys";
export { localeTag, messageTime, type LanguageMode, type Locale, type TextVars } from "./language";
export { FIXED_TEXT } from "./fixed";
