import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n } from "./i18n-provider";
import {
  detectLocale,
  LANG_MODE_KEY,
  localeTag,
  messageTime,
  readLangMode,
  translate,
} from "./language";

describe("language detection", () => {
  it.each([
    ["zh-TW", "zh"],
    ["zh_CN", "zh"],
    ["zh", "zh"],
    ["ZH-hans", "zh"],
    ["en-GB", "en"],
    ["fr-FR", "en"],
    ["zhx", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("%s gives %s", (tag, locale) => {
    expect(detectLocale(tag)).toBe(locale);
  });
});

describe("stored language mode", () => {
  it.each([
    [null, "system"],
    ["zh", "zh"],
    ["en", "en"],
    ["system", "system"],
    ["ZH", "system"],
    ["english", "system"],
    ["", "system"],
  ])("stored %s reads as %s", (stored, mode) => {
    if (stored !== null) {
      window.localStorage.setItem(LANG_MODE_KEY, stored);
    }
    expect(readLangMode()).toBe(mode);
  });

  it("reads as system when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readLangMode()).toBe("system");
    spy.mockRestore();
  });
});

describe("translate", () => {
  it.each([
    ["en", "lang.current", { name: "English" }, "Current: English"],
    ["zh", "lang.current", { name: "English" }, "当前：English"],
    ["zh", "side.msgCount", { n: 3 }, "3 条"],
    ["en", "side.msgCount", { n: 3 }, "3 msgs"],
    ["en", "side.msgCount", undefined, "{n} msgs"],
    ["en", "side.msgCount", { other: 1 }, "{n} msgs"],
    ["en", "no.such.key", undefined, "no.such.key"],
    ["fr", "top.newChat", undefined, "New Chat"],
  ] as const)("%s %s %j gives %s", (locale, key, vars, text) => {
    expect(translate(locale, key, vars)).toBe(text);
  });

  it("replaces every occurrence of a placeholder without escaping", () => {
    expect(translate("en", "{a}-{a}", { a: "$1" })).toBe("$1-$1");
    expect(translate("en", "swAgentsSummary", { n: 2, total: 4 })).toBe("2 of 4 installed");
  });
});

describe("locale helpers", () => {
  it("gives the locale tags", () => {
    expect(localeTag("en")).toBe("en-US");
    expect(localeTag("zh")).toBe("zh-CN");
    expect(localeTag("xx")).toBe("en-US");
  });

  it("formats message times on a 24-hour clock and nothing for 0", () => {
    expect(messageTime(0, "en")).toBe("");
    expect(messageTime(undefined, "en")).toBe("");
    const midnight = new Date(2026, 0, 5, 0, 7).getTime();
    expect(messageTime(midnight, "en")).toBe("Monday 00:07");
    expect(messageTime(midnight, "zh")).toBe("星期一00:07");
  });
});

function Probe() {
  const { t, locale, langMode, setLangMode } = useI18n();
  return (
    <button type="button" onClick={() => setLangMode("en")}>
      {`${t("top.newChat")}|${locale}|${langMode}`}
    </button>
  );
}

describe("I18nProvider", () => {
  it("switches every text at once and stores the mode", () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("zh-CN");
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByRole("button").textContent).toBe("新对话|zh|system");
    act(() => screen.getByRole("button").click());
    expect(screen.getByRole("button").textContent).toBe("New Chat|en|en");
    expect(window.localStorage.getItem(LANG_MODE_KEY)).toBe("en");
    vi.restoreAllMocks();
  });

  it("shows the stored language at the first render", () => {
    window.localStorage.setItem(LANG_MODE_KEY, "en");
    vi.spyOn(navigator, "language", "get").mockReturnValue("zh-CN");
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByRole("button").textContent).toBe("New Chat|en|en");
    vi.restoreAllMocks();
  });

  it("fails outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useI18n())).toThrow("useI18n must be used within <I18nProvider>");
    vi.restoreAllMocks();
  });
});
