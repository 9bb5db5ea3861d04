import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zh } from "./zh";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  it("hold the same 363 keys in both languages", () => {
    expect(Object.keys(zh)).toHaveLength(363);
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
  });

  it("use the same placeholder names in both languages", () => {
    for (const key of Object.keys(zh) as (keyof typeof zh)[]) {
      expect(placeholders(en[key]), key).toEqual(placeholders(zh[key]));
    }
  });

  it("have no empty text", () => {
    for (const key of Object.keys(zh) as (keyof typeof zh)[]) {
      expect(zh[key].length, key).toBeGreaterThan(0);
      expect(en[key].length, key).toBeGreaterThan(0);
    }
  });

  it.each([
    ["top.starting", "启动中…", "Starting…"],
    ["lang.title", "语言 / Language", "语言 / Language"],
    ["lang.zh", "中文", "中文"],
    ["side.msgCount", "{n} 条", "{n} msgs"],
    ["approval.safe", "只拦截危险命令（默认）", "Only block dangerous commands (default)"],
    ["win.maximize", "最大化 / 还原", "Maximize / Restore"],
    [
      "wd.manualPlaceholder",
      "或直接输入目录路径，如 D:\\work\\project",
      "Or type a directory path, e.g. D:\\work\\project",
    ],
    ["mp.auth.x-api-key", "x-api-key", "x-api-key"],
    ["swBannerComplete", "完成设置", "Complete Setup"],
  ] as const)("%s reads as given", (key, zhText, enText) => {
    expect(zh[key]).toBe(zhText);
    expect(en[key]).toBe(enText);
  });
});
