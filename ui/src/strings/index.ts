export { I18nProvider, useI18n, type I18nValue } from "./i18n-provider";
export type { TextKey } from "./keys";
export { localeTag, messageTime, type LanguageMode, type Locale, type TextVars } from "./language";
export { BRAND_TEXT, FIXED_TEXT, OS_NAMES, TERMINAL_TEXT } from "./fixed";
