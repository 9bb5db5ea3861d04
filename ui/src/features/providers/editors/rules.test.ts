import { describe, expect, it } from "vitest";
import type { ProviderCatalogEntry, ProviderEndpoint } from "@/lib/records";
import {
  baseUrlMessage,
  claudeDraft,
  claudePresetPick,
  claudeSaveEntry,
  CODEX_RESERVED_KEYS,
  codexBlank,
  codexFetched,
  codexPresetPick,
  fetchableEntry,
  fetchFailure,
  fetchKey,
  isProviderKey,
  keyMessage,
  openCodeDraft,
  openCodeFetched,
  openCodePresetPick,
  openCodeSaveEntry,
  piBlank,
  piPresetPick,
  piSaveEntry,
  providerKeyFromName,
  urlWithoutScheme,
  withName,
} from "./rules";

function catalogEntry(over: Partial<ProviderCatalogEntry>): ProviderCatalogEntry {
  return {
    id: "deepseek",
    name: "DeepSeek",
    displayName: "DeepSeek 深度求索",
    baseUrl: "https://api.deepseek.com/anthropic",
    apiFormat: "anthropic",
    authStyle: "auto",
    endpoints: [],
    models: ["deepseek-chat", "deepseek-reasoner"],
    modelsUrl: "https://api.deepseek.com/models",
    consoleUrl: "",
    websiteUrl: "",
    category: "cn_official",
    ...over,
  };
}

const endpoint = (over: Partial<ProviderEndpoint>): ProviderEndpoint => ({
  agent: "codex",
  baseUrl: "https://api.deepseek.com/v1",
  wireApi: "",
  npm: "",
  piApi: "",
  ...over,
});

describe("provider keys", () => {
  it.each([
    ["DeepSeek V3", "deepseek-v3"],
    ["GLM (智谱)", "glm"],
    ["--My  Gateway!!", "my-gateway"],
    ["深度求索", "provider"],
    ["Kimi (Moonshot)", "kimi-moonshot"],
    ["", "provider"],
    ["a__b", "a-b"],
    ["ÄB", "b"],
  ])("%j derives %j", (name, key) => {
    expect(providerKeyFromName(name)).toBe(key);
    expect(isProviderKey(providerKeyFromName(name))).toBe(true);
  });

  it.each([
    ["a", true],
    ["my-deepseek", true],
    ["v3-2", true],
    ["", false],
    ["-x", false],
    ["x-", false],
    ["my--deepseek", false],
    ["My-Provider", false],
    ["a_b", false],
    [" a", false],
  ])("isProviderKey(%j) is %s", (key, ok) => {
    expect(isProviderKey(key)).toBe(ok);
  });

  it.each([
    // key, isEdit, existing, reserved, message
    ["", false, [], CODEX_RESERVED_KEYS, "oc.errKeyRequired"],
    ["   ", false, [], [], "oc.errKeyRequired"],
    ["my--x", false, [], [], "oc.errKeyFormat"],
    ["-x", false, [], [], "oc.errKeyFormat"],
    ["Kimi", false, [], [], "oc.errKeyFormat"],
    ["My_Key", true, ["My_Key"], [], "oc.errKeyFormat"],
    ["openai", false, [], CODEX_RESERVED_KEYS, "cx.errKeyReserved"],
    ["openai", false, [], [], null],
    ["lmstudio", true, ["lmstudio"], CODEX_RESERVED_KEYS, "cx.errKeyReserved"],
    ["kimi", false, ["kimi"], [], "oc.errKeyTaken"],
    ["  kimi ", false, ["kimi"], [], "oc.errKeyTaken"],
    ["kimi", true, ["kimi"], [], null],
    ["  kimi2 ", false, ["kimi"], [], null],
  ] as const)("key %j (edit %s) gives %s", (key, isEdit, existingIds, reserved, message) => {
    expect(keyMessage({ key, isEdit, existingIds, reserved })).toBe(
      message === null ? null : message,
    );
  });

  it("derives the key from the name only while untouched and adding", () => {
    const draft = { id: "old", name: "" };
    expect(withName(draft, "Kimi (Moonshot)", false, false).id).toBe("kimi-moonshot");
    expect(withName(draft, "Kimi (Moonshot)", true, false).id).toBe("old");
    expect(withName(draft, "Kimi (Moonshot)", false, true).id).toBe("old");
  });
});

describe("URLs", () => {
  it.each([
    ["", "oc.errBaseRequired"],
    ["   ", "oc.errBaseRequired"],
    ["ftp://x", "oc.errBaseScheme"],
    ["api.example.com", "oc.errBaseScheme"],
    ["http:/x", "oc.errBaseScheme"],
    ["https://api.example.com", null],
    [" http://127.0.0.1:9/v1 ", null],
    ["HTTPS://API.EXAMPLE.COM", null],
  ])("base URL %j gives %s", (url, message) => {
    expect(baseUrlMessage(url)).toBe(message);
  });

  it.each([
    ["https://api.example.com/v1", "api.example.com/v1"],
    ["HTTP://x", "x"],
    ["ftp://x", "ftp://x"],
    ["", ""],
  ])("urlWithoutScheme(%j) is %j", (url, shown) => {
    expect(urlWithoutScheme(url)).toBe(shown);
  });

  it("finds the fetchable catalogue entry by base URL without trailing slashes", () => {
    const noList = catalogEntry({ id: "a", baseUrl: "https://x.test/v1/", modelsUrl: "" });
    const list = catalogEntry({ id: "b", baseUrl: "https://x.test/v1//" });
    const catalog = [noList, list];
    expect(fetchableEntry(catalog, " https://x.test/v1/ ")?.id).toBe("b");
    expect(fetchableEntry(catalog, "https://x.test/v1")?.id).toBe("b");
    expect(fetchableEntry(catalog, "https://x.test/v2")).toBeNull();
    expect(fetchableEntry([noList], "https://x.test/v1")).toBeNull();
  });

  // A preset's endpoint for an agent is rarely the catalogue's base URL: a form made from a
  // preset fetches by its id whatever URL it shows; without one the URL decides.
  it.each([
    ["the picked preset, with its agent endpoint shown", "https://x.test/openai/v1", "b", "b"],
    ["the picked preset, with a URL typed over it", "https://typed.test", "b", "b"],
    ["a picked preset without a model list, by URL", "https://x.test/v1", "a", "b"],
    ["a picked preset without a model list, unknown URL", "https://y.test", "a", null],
    ["no preset, an unknown URL", "https://x.test/openai/v1", "", null],
    ["a preset id the catalogue no longer has", "https://y.test", "gone", null],
  ])("fetches for %s", (_case, url, preset, wanted) => {
    const catalog = [
      catalogEntry({ id: "a", baseUrl: "https://a.test", modelsUrl: "" }),
      catalogEntry({ id: "b", baseUrl: "https://x.test/v1" }),
    ];
    expect(fetchableEntry(catalog, url, preset)?.id ?? null).toBe(wanted);
  });

  it.each([
    ["", null],
    ["sk-typed", "sk-typed"],
    ["sk-••••••••abcd", null],
    ["••••••••", null],
  ])("the fetch sends key %j as %j", (typed, sent) => {
    expect(fetchKey(typed)).toBe(sent);
  });

  it.each([
    ["HTTP 401 unauthorized", { key: "mp.invalidKey" }],
    ["403 and missing api key", { key: "mp.invalidKey" }],
    ["missing api key", { key: "mp.fetchNeedKey" }],
    ["timeout", { key: "mp.fetchFailed", detail: "timeout" }],
  ])("a fetch failure %j shows %j", (text, shown) => {
    expect(fetchFailure(text)).toEqual(shown);
  });
});

describe("Claude Code drafts", () => {
  it("normalises an entry to the three tiers in table order", () => {
    const draft = claudeDraft({
      baseURL: "https://x.test",
      tiers: [
        { tier: "haiku", model: "h", name: "H" },
        { tier: "other", model: "o", name: "" },
      ],
    });
    expect(draft).toEqual({
      name: "",
      baseURL: "https://x.test",
      apiKey: "",
      otherKeys: [],
      tiers: [
        { tier: "sonnet", model: "", name: "" },
        { tier: "opus", model: "", name: "" },
        { tier: "haiku", model: "h", name: "H" },
      ],
    });
    expect(claudeDraft(null).tiers.map((t) => t.tier)).toEqual(["sonnet", "opus", "haiku"]);
  });

  it("a preset fills blanks and the first blank tier", () => {
    const draft = claudeDraft({ tiers: [{ tier: "sonnet", model: "mine", name: "" }] });
    const picked = claudePresetPick(draft, catalogEntry({}), endpoint({ baseUrl: "https://p" }));
    expect(picked.name).toBe("DeepSeek 深度求索");
    expect(picked.baseURL).toBe("https://p");
    expect(picked.tiers.map((t) => t.model)).toEqual(["mine", "deepseek-chat", ""]);
    const kept = claudePresetPick(
      { ...draft, name: "Typed", baseURL: "https://typed" },
      catalogEntry({ models: [], displayName: "" }),
      endpoint({}),
    );
    expect([kept.name, kept.baseURL, kept.tiers[1]?.model]).toEqual(["Typed", "https://typed", ""]);
  });

  it("saves trimmed texts and keeps tier ids and other keys", () => {
    const draft = claudeDraft({
      name: " n ",
      baseURL: " https://x ",
      apiKey: " sk-••••••••abcd ",
      otherKeys: ["permissions"],
      tiers: [{ tier: "opus", model: " m ", name: " M " }],
    });
    const sent = claudeSaveEntry(draft);
    expect(sent.name).toBe("n");
    expect(sent.baseURL).toBe("https://x");
    expect(sent.apiKey).toBe("sk-••••••••abcd");
    expect(sent.otherKeys).toEqual(["permissions"]);
    expect(sent.tiers[1]).toEqual({ tier: "opus", model: "m", name: "M" });
  });
});

describe("Codex drafts", () => {
  it("a blank form takes the first wire API, else chat", () => {
    expect(codexBlank([{ value: "responses", label: "Responses" }]).wireApi).toBe("responses");
    expect(codexBlank(undefined).wireApi).toBe("chat");
  });

  it("a preset fills blanks, re-derives the key and takes the endpoint's wire API", () => {
    const blank = codexBlank([{ value: "responses", label: "Responses" }]);
    const entry = catalogEntry({});
    const first = codexPresetPick(blank, entry, endpoint({ wireApi: "chat" }), false, false);
    expect(first).toMatchObject({
      name: "DeepSeek 深度求索",
      id: "deepseek",
      baseURL: "https://api.deepseek.com/v1",
      wireApi: "chat",
      model: "deepseek-chat",
    });
    const second = codexPresetPick(
      first,
      catalogEntry({ displayName: "Kimi (Moonshot)", models: ["k2"] }),
      endpoint({ baseUrl: "https://kimi", wireApi: "" }),
      false,
      false,
    );
    expect(second).toMatchObject({
      name: "DeepSeek 深度求索",
      id: "kimi-moonshot",
      baseURL: "https://api.deepseek.com/v1",
      wireApi: "chat",
      model: "deepseek-chat",
    });
    expect(codexPresetPick(first, entry, endpoint({}), true, false).id).toBe("deepseek");
  });

  it("a fetch fills only a blank model", () => {
    const blank = codexBlank(undefined);
    expect(codexFetched(blank, ["m1", "m2"]).model).toBe("m1");
    expect(codexFetched({ ...blank, model: "mine" }, ["m1"]).model).toBe("mine");
    expect(codexFetched(blank, []).model).toBe("");
  });
});

describe("OpenCode and pi drafts", () => {
  it("an edit copies models and passes headers through; a new entry has none", () => {
    const headers = { "X-Team": "a" };
    const draft = openCodeDraft({ id: "x", name: "X", headers, models: [] }, undefined);
    expect(draft.headers).toBe(headers);
    expect(draft.npm).toBe("@ai-sdk/openai-compatible");
    expect(draft.models).toEqual([{ id: "", name: "" }]);
    expect("headers" in openCodeDraft({ id: "y" }, [{ value: "@ai-sdk/openai", label: "" }])).toBe(
      false,
    );
  });

  it("a fetch replaces the rows and keeps names by id", () => {
    const draft = openCodeDraft(
      {
        models: [
          { id: "m1", name: "One" },
          { id: "m3", name: "Three" },
        ],
      },
      undefined,
    );
    expect(openCodeFetched(draft, ["m2", "m1"]).models).toEqual([
      { id: "m2", name: "" },
      { id: "m1", name: "One" },
    ]);
  });

  it("OpenCode sends kept model ids as typed; pi trims them", () => {
    const models = [
      { id: "a", name: "A" },
      { id: " b ", name: " B " },
      { id: "  ", name: "dropped" },
    ];
    const oc = openCodeSaveEntry(openCodeDraft({ id: " k ", name: " N ", models }, undefined));
    expect(oc.id).toBe("k");
    expect(oc.name).toBe("N");
    expect(oc.models).toEqual([
      { id: "a", name: "A" },
      { id: " b ", name: " B " },
    ]);
    const pi = piSaveEntry({ ...piBlank(undefined), id: "k", models });
    expect(pi.models).toEqual([
      { id: "a", name: "A" },
      { id: "b", name: "B" },
    ]);
  });

  it("presets set npm or api and fill the first model only while no row has an id", () => {
    const entry = catalogEntry({});
    const oc = openCodePresetPick(
      openCodeDraft({}, undefined),
      entry,
      endpoint({ npm: "@ai-sdk/anthropic" }),
      false,
      false,
    );
    expect(oc.npm).toBe("@ai-sdk/anthropic");
    expect(oc.models).toEqual([{ id: "deepseek-chat", name: "" }]);
    const typed = openCodeDraft({ models: [{ id: "mine", name: "" }] }, undefined);
    expect(openCodePresetPick(typed, entry, endpoint({}), false, false).models).toEqual([
      { id: "mine", name: "" },
    ]);
    const pi = piPresetPick(
      { ...piBlank([{ value: "anthropic-messages", label: "" }]), models: [] },
      entry,
      endpoint({ piApi: "openai-completions" }),
      false,
      false,
    );
    expect(pi.api).toBe("openai-completions");
    expect(pi.models).toEqual([{ id: "deepseek-chat", name: "" }]);
    expect(pi.id).toBe("deepseek");
  });
});
