import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ProviderCatalogEntry } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { ProviderPresetPicker } from "./provider-preset-picker";
import { categoryRank, groupPresetsByCategory, presetEndpoint } from "./provider-presets";

function entry(
  id: string,
  category: string,
  extra: Partial<ProviderCatalogEntry> = {},
): ProviderCatalogEntry {
  return {
    id,
    name: `${id} name`,
    displayName: `${id} display`,
    baseUrl: `https://${id}.example/anthropic`,
    apiFormat: "anthropic",
    authStyle: "bearer",
    endpoints: [],
    models: [],
    modelsUrl: "",
    consoleUrl: "",
    websiteUrl: "",
    category: category as ProviderCatalogEntry["category"],
    ...extra,
  };
}

const groups = (catalog: ProviderCatalogEntry[]) =>
  groupPresetsByCategory(catalog).map((g) => [g.category, g.entries.map((e) => e.id)]);

describe("groupPresetsByCategory", () => {
  it.each([
    [[], []],
    // The shipped catalogue: five vendors, then custom.
    [
      [
        entry("kimi", "cn_official"),
        entry("deepseek", "cn_official"),
        entry("zhipu", "cn_official"),
        entry("xiaomi", "cn_official"),
        entry("minimax", "cn_official"),
        entry("custom", "custom"),
      ],
      [
        ["cn_official", ["kimi", "deepseek", "zhipu", "xiaomi", "minimax"]],
        ["custom", ["custom"]],
      ],
    ],
    // Ranks order the runs; entries of one category keep their order, also when apart.
    [
      [
        entry("c1", "custom"),
        entry("t1", "third_party"),
        entry("a1", "aggregator"),
        entry("o1", "official"),
        entry("t2", "third_party"),
        entry("n1", "cn_official"),
        entry("o2", "official"),
      ],
      [
        ["official", ["o1", "o2"]],
        ["cn_official", ["n1"]],
        ["aggregator", ["a1"]],
        ["third_party", ["t1", "t2"]],
        ["custom", ["c1"]],
      ],
    ],
    // An unknown category sits between third_party and custom.
    [
      [entry("c", "custom"), entry("x", "community"), entry("t", "third_party")],
      [
        ["third_party", ["t"]],
        ["community", ["x"]],
        ["custom", ["c"]],
      ],
    ],
  ])("%#", (catalog, expected) => {
    expect(groups(catalog)).toEqual(expected);
  });

  it.each([
    ["official", 0],
    ["cn_official", 1],
    ["aggregator", 2],
    ["third_party", 3],
    ["custom", 99],
    ["anything", 50],
  ])("ranks %s as %i", (category, rank) => {
    expect(categoryRank(category)).toBe(rank);
  });
});

describe("presetEndpoint", () => {
  const kimi = entry("kimi", "cn_official", {
    endpoints: [
      { agent: "claude-code", baseUrl: "https://k/anthropic", wireApi: "", npm: "", piApi: "" },
      { agent: "codex", baseUrl: "https://k/v1", wireApi: "responses", npm: "", piApi: "" },
      { agent: "codex", baseUrl: "https://k/second", wireApi: "chat", npm: "", piApi: "" },
    ],
  });
  it.each([
    [
      kimi,
      "codex",
      { agent: "codex", baseUrl: "https://k/v1", wireApi: "responses", npm: "", piApi: "" },
    ],
    [
      kimi,
      "pi",
      { agent: "pi", baseUrl: "https://kimi.example/anthropic", wireApi: "", npm: "", piApi: "" },
    ],
    [
      entry("custom", "custom", { baseUrl: "" }),
      "opencode",
      { agent: "opencode", baseUrl: "", wireApi: "", npm: "", piApi: "" },
    ],
  ])("%#: the first endpoint of the agent, else the entry's base URL", (e, agent, expected) => {
    expect(presetEndpoint(e, agent)).toEqual(expected);
  });
});

describe("ProviderPresetPicker", () => {
  const catalog = [
    entry("custom", "custom", { displayName: "" }),
    entry("kimi", "cn_official", {
      endpoints: [{ agent: "pi", baseUrl: "https://k/v1", wireApi: "", npm: "", piApi: "x" }],
    }),
  ];

  it("shows nothing with an empty catalogue", () => {
    const { container } = render(
      <I18nProvider>
        <ProviderPresetPicker catalog={[]} agentId="pi" value="" onPick={() => undefined} />
      </I18nProvider>,
    );
    expect(container.innerHTML).toBe("");
  });

  it("groups the options, shows the given value and hands over the entry with its endpoint", () => {
    window.localStorage.setItem("quilltap.langMode", "en");
    const onPick = vi.fn();
    render(
      <I18nProvider>
        <ProviderPresetPicker catalog={catalog} agentId="pi" value="kimi" onPick={onPick} />
      </I18nProvider>,
    );
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    expect(select.value).toBe("kimi");
    const options = [...select.querySelectorAll("optgroup")].map((g) => [
      g.label,
      [...g.querySelectorAll("option")].map((o) => o.textContent),
    ]);
    expect(options).toEqual([
      ["China official", ["kimi display"]],
      ["Custom", ["custom name"]],
    ]);
    expect(select.options[0]?.textContent).toBe("Pick a provider (auto-fills)");
    fireEvent.change(select, { target: { value: "custom" } });
    expect(onPick).toHaveBeenLastCalledWith(catalog[0], {
      agent: "pi",
      baseUrl: "https://custom.example/anthropic",
      wireApi: "",
      npm: "",
      piApi: "",
    });
    fireEvent.change(select, { target: { value: "kimi" } });
    expect(onPick).toHaveBeenLastCalledWith(catalog[1], catalog[1]?.endpoints[0]);
    onPick.mockClear();
    fireEvent.change(select, { target: { value: "" } });
    expect(onPick).not.toHaveBeenCalled();
    // Stateless: what is shown is still the given value.
    expect(select.value).toBe("kimi");
  });
});
