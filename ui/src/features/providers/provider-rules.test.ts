import { describe, expect, it } from "vitest";
import type { ProviderCatalogEntry, ProviderStateResponse } from "@/lib/records";
import { translate } from "@/strings/language";
import type { TextKey } from "@/strings";
import {
  applyPreset,
  canSave,
  effectiveEndpoint,
  fetchErrorText,
  newDraft,
  ownerName,
  portFieldText,
  portForToggle,
  portToCommit,
  proxyEndpoint,
  proxyState,
  saveArgument,
} from "./provider-rules";

const en = (key: TextKey) => translate("en", key);

function snapshot(extra: Partial<ProviderStateResponse> = {}): ProviderStateResponse {
  return {
    providers: [],
    currentId: null,
    currentByAgent: {},
    proxyEnabled: false,
    proxyPort: 15721,
    proxyRunning: false,
    failoverEnabled: false,
    proxyError: null,
    ...extra,
  };
}

describe("effectiveEndpoint", () => {
  it.each([
    ["https://api.x.com", "anthropic", false, "https://api.x.com/v1/messages"],
    ["  https://api.x.com/v1/  ", "openai_chat", false, "https://api.x.com/v1/chat/completions"],
    ["https://api.x.com/v1/", "anthropic", false, "https://api.x.com/v1/v1/messages"],
    ["https://api.x.com/v1/", "anthropic", true, "https://api.x.com/v1"],
    ["https://api.x.com", "openai_chat", false, "https://api.x.com/v1/chat/completions"],
    [
      "https://api.x.com/chat/completions",
      "openai_chat",
      false,
      "https://api.x.com/chat/completions",
    ],
    ["https://api.x.com/p///", "openai_responses", false, "https://api.x.com/p/v1/responses"],
    ["https://api.x.com/v1", "openai_responses", false, "https://api.x.com/v1/v1/responses"],
    // Suffix tests are case-sensitive.
    ["https://api.x.com/V1", "openai_chat", false, "https://api.x.com/V1/v1/chat/completions"],
    [
      "https://api.x.com/Chat/Completions",
      "openai_chat",
      false,
      "https://api.x.com/Chat/Completions/v1/chat/completions",
    ],
    ["https://api.x.com", "something", false, "https://api.x.com/v1/messages"],
    ["   ", "anthropic", false, "—"],
    ["///", "openai_chat", true, "—"],
  ])("%j as %s (full %s) is %s", (baseUrl, format, full, expected) => {
    expect(effectiveEndpoint(baseUrl, format, full)).toBe(expected);
  });
});

describe("fetchErrorText", () => {
  it.each([
    ["upstream 401: invalid api key", "Invalid API key"],
    ["upstream 403: invalid api key", "Invalid API key"],
    ["missing api key: fill it in the form first; upstream 403", "Invalid API key"],
    ["missing api key: fill it in the form first", "Fill in the API key first"],
    ["upstream returned 500", "Fetch failed — fill in manually: upstream returned 500"],
    ["Missing API key", "Fetch failed — fill in manually: Missing API key"],
  ])("%j shows %j", (error, text) => {
    expect(fetchErrorText(error, en)).toBe(text);
  });
});

describe("the proxy's port field", () => {
  it.each([
    ["8o80", "880"],
    ["15 721", "15721"],
    ["-1.5e3", "153"],
    ["١٢٣", ""],
    ["123456789", "123456789"],
  ])("typing %j keeps %j", (typed, kept) => {
    expect(portFieldText(typed)).toBe(kept);
  });

  it.each([
    ["8080", snapshot(), 8080],
    ["15721", snapshot(), null],
    ["0", snapshot(), null],
    ["", snapshot(), null],
    ["00080", snapshot(), 80],
    ["70000", snapshot(), 70000],
    ["8080", null, null],
  ] as const)("committing %j sends %s", (text, snap, port) => {
    expect(portToCommit(text, snap)).toBe(port);
  });

  it.each([
    ["9000", 9000],
    ["0", 15721],
    ["", 15721],
  ])("Enable with %j uses port %i", (text, port) => {
    expect(portForToggle(text, snapshot())).toBe(port);
  });
});

describe("the proxy's state", () => {
  it.each([
    [null, "stopped", "—"],
    [snapshot({ proxyRunning: true, proxyPort: 9000 }), "running", "http://127.0.0.1:9000"],
    [
      snapshot({ proxyError: "bind 127.0.0.1:1 failed: denied" }),
      "error",
      "http://127.0.0.1:15721",
    ],
    [snapshot({ proxyError: "" }), "stopped", "http://127.0.0.1:15721"],
  ])("%#", (snap, state, endpoint) => {
    expect(proxyState(snap)).toBe(state);
    expect(proxyEndpoint(snap)).toBe(endpoint);
  });
});

const preset = (extra: Partial<ProviderCatalogEntry>): ProviderCatalogEntry => ({
  id: "p",
  name: "P name",
  displayName: "P display",
  baseUrl: "https://p.example/anthropic",
  apiFormat: "openai_chat",
  authStyle: "bearer",
  endpoints: [],
  models: ["m1", "m2"],
  modelsUrl: "https://p.example/models",
  consoleUrl: "",
  websiteUrl: "",
  category: "cn_official",
  ...extra,
});

describe("the provider draft", () => {
  it("starts owned by the active tab with the form's defaults", () => {
    expect(newDraft("codex")).toEqual({
      id: "",
      name: "",
      baseUrl: "",
      apiKey: "",
      hasKey: false,
      apiFormat: "anthropic",
      authStyle: "auto",
      isFullUrl: false,
      model: null,
      notes: null,
      createdAtMs: 0,
      sortIndex: 0,
      agentId: "codex",
    });
  });

  it.each([
    // An empty draft takes everything.
    [{}, preset({}), { name: "P display", baseUrl: "https://p.example/anthropic", model: "m1" }],
    // Typed name and model stay; the base URL is replaced.
    [
      { name: "Mine", model: "mine-1", baseUrl: "https://typed" },
      preset({}),
      { name: "Mine", baseUrl: "https://p.example/anthropic", model: "mine-1" },
    ],
    // Blank name and model count as empty; an entry without base URL or models keeps the URL.
    [
      { name: "  ", model: " ", baseUrl: "https://typed" },
      preset({ id: "custom", displayName: "", name: "自定义 / 中转站", baseUrl: "", models: [] }),
      { name: "自定义 / 中转站", baseUrl: "https://typed", model: null },
    ],
  ])("%#: a preset fills what was not typed", (typed, entry, expected) => {
    const draft = {
      ...newDraft("pi"),
      apiKey: "k",
      notes: "n",
      isFullUrl: true,
      ...typed,
    };
    expect(applyPreset(draft, entry)).toEqual({
      ...draft,
      ...expected,
      apiFormat: entry.apiFormat,
      authStyle: entry.authStyle,
      isFullUrl: false,
    });
  });

  it("is saved trimmed, with blank model and notes as null and the key as typed", () => {
    const draft = {
      ...newDraft(""),
      name: "  Kimi ",
      baseUrl: " https://k/ ",
      apiKey: " sk-1 ",
      model: "   ",
      notes: "  two  words ",
    };
    expect(saveArgument(draft)).toEqual({
      ...draft,
      name: "Kimi",
      baseUrl: "https://k/",
      apiKey: " sk-1 ",
      model: null,
      notes: "two  words",
    });
    expect(saveArgument({ ...draft, model: " m ", notes: null })).toMatchObject({
      model: "m",
      notes: null,
    });
  });

  it.each([
    ["n", "https://x", true],
    ["  ", "https://x", false],
    ["n", "   ", false],
  ])("name %j and base URL %j can be saved: %s", (name, baseUrl, ok) => {
    expect(canSave({ ...newDraft(""), name, baseUrl })).toBe(ok);
  });

  it.each([
    ["", "General (available to all agents)"],
    ["codex", "Codex CLI"],
    ["gone", "gone"],
  ])("owner %j is named %j", (agentId, name) => {
    expect(ownerName(agentId, [{ id: "codex", name: "Codex CLI" }], en)).toBe(name);
  });
});
