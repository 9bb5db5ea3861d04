import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import type {
  ClaudeProviderView,
  CodexProviderView,
  OpenCodeProviderView,
  PiProviderView,
  ProviderCatalogEntry,
} from "@/lib/records";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import { AGENT_EDITORS } from "./index";

const catalog: ProviderCatalogEntry[] = [
  {
    id: "deepseek",
    name: "DeepSeek",
    displayName: "",
    baseUrl: "https://api.deepseek.com",
    apiFormat: "anthropic",
    authStyle: "auto",
    endpoints: [
      {
        agent: "codex",
        baseUrl: "https://api.deepseek.com/v1",
        wireApi: "chat",
        npm: "",
        piApi: "",
      },
    ],
    models: ["deepseek-chat"],
    modelsUrl: "https://api.deepseek.com/models",
    consoleUrl: "",
    websiteUrl: "",
    category: "cn_official",
  },
];

const codexView = (over: Partial<CodexProviderView> = {}): CodexProviderView => ({
  configFile: "/h/.codex/config.toml",
  exists: true,
  activeId: "kimi",
  providers: [
    {
      id: "kimi",
      name: "Kimi",
      baseURL: "https://api.moonshot.cn/v1",
      wireApi: "responses",
      apiKey: "sk-••••••••abcd",
      model: "kimi-k2",
      active: true,
    },
    {
      id: "other",
      name: "Other",
      baseURL: "https://api.deepseek.com/v1",
      wireApi: "chat",
      apiKey: "",
      model: "",
      active: false,
    },
  ],
  wireApis: [
    { value: "responses", label: "Responses" },
    { value: "chat", label: "Chat Completions" },
  ],
  ...over,
});

// Rendering through the whole page stack is slow on a loaded machine.
const RENDER_TIMEOUT_MS = 30_000;

let transport: FakeTransport;

beforeEach(() => {
  localStorage.setItem("quilltap.langMode", "en");
  transport = new FakeTransport();
  setTransportForTest(transport);
});

async function mount(agentId: string) {
  const Editor = AGENT_EDITORS[agentId];
  if (!Editor) throw new Error(agentId);
  const view = render(
    <I18nProvider>
      <Editor catalog={catalog} active />
    </I18nProvider>,
  );
  await act(async () => {});
  return view;
}

const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const button = (name: string | RegExp) => screen.getByRole("button", { name });
// The form's own Cancel button, not the × in its header.
const cancel = () => screen.getAllByRole("button", { name: "Cancel" }).at(-1) as HTMLElement;

describe("Codex editor", { timeout: RENDER_TIMEOUT_MS }, () => {
  it("derives the key from the name until the key is typed; the form checks the key", async () => {
    transport.answer("get_codex_providers", codexView());
    await mount("codex");
    fireEvent.click(button("Add provider"));
    expect((screen.getByRole("combobox", { name: "Wire API" }) as HTMLSelectElement).value).toBe(
      "responses",
    );
    type(field("Name"), "Kimi (Moonshot)");
    expect(field("Provider key").value).toBe("kimi-moonshot");
    type(field("Provider key"), "kimi");
    expect(screen.getByText("This key is already taken")).toBeTruthy();
    type(field("Name"), "Something else");
    expect(field("Provider key").value).toBe("kimi");
    type(field("Provider key"), "openai");
    expect(screen.getByText(/reserved by Codex/)).toBeTruthy();
    type(field("Provider key"), "my-key");
    type(field("Base URL"), "ftp://x");
    expect(screen.getByText("URL must start with http:// or https://")).toBeTruthy();
    expect(button("Save")).toHaveProperty("disabled", true);
    type(field("Base URL"), "https://api.example.com/v1 ");
    expect(button("Save")).toHaveProperty("disabled", false);
    type(field("Name"), " ");
    expect(button("Save")).toHaveProperty("disabled", true);
  });

  it("a preset fills the form; a fetch sends no key for the masked one and fills a blank model", async () => {
    transport.answer("get_codex_providers", codexView());
    transport.answer("fetch_provider_models", ["m-1", "m-2"]);
    await mount("codex");
    fireEvent.click(button("Add provider"));
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), {
      target: { value: "deepseek" },
    });
    expect(field("Name").value).toBe("DeepSeek");
    expect(field("Provider key").value).toBe("deepseek");
    expect(field("Base URL").value).toBe("https://api.deepseek.com/v1");
    expect(field("Default model (optional)").value).toBe("deepseek-chat");
    // The form shows the preset's Codex endpoint, not its catalogue URL: the fetch goes by the
    // preset it was made from.
    await act(async () => fireEvent.click(button("Fetch models")));
    expect(transport.callsOf("fetch_provider_models")[0]?.args).toEqual({
      providerId: "deepseek",
      apiKey: null,
    });
    fireEvent.click(cancel());

    // A typed URL that no catalogue entry has stays manual.
    fireEvent.click(button("Add provider"));
    type(field("Base URL"), "https://models.example.test/v1");
    await act(async () => fireEvent.click(button("Fetch models")));
    expect(screen.getByText(/Cannot auto-fetch for this URL/)).toBeTruthy();
    expect(transport.callsOf("fetch_provider_models")).toHaveLength(1);
    fireEvent.click(cancel());

    fireEvent.click(screen.getAllByRole("button", { name: "Edit" })[1] as HTMLElement);
    type(field("Base URL"), "https://api.deepseek.com/");
    type(screen.getByLabelText("API Key"), "sk-••••••••abcd");
    await act(async () => fireEvent.click(button("Fetch models")));
    expect(transport.callsOf("fetch_provider_models")[1]?.args).toEqual({
      providerId: "deepseek",
      apiKey: null,
    });
    expect(field("Default model (optional)").value).toBe("m-1");
    transport.fail("fetch_provider_models", "upstream answered 403");
    await act(async () => fireEvent.click(button("Fetch models")));
    expect(screen.getByText("Invalid API key")).toBeTruthy();
  });

  it("deletes on the second click of the same row, one row armed at a time", async () => {
    transport.answer("get_codex_providers", codexView());
    transport.answer("delete_codex_provider", codexView({ providers: [] }));
    await mount("codex");
    const deletes = () => screen.getAllByRole("button", { name: /Delete|Click again/ });
    fireEvent.click(deletes()[0] as HTMLElement);
    expect(screen.getAllByText("Click again to confirm")).toHaveLength(1);
    fireEvent.click(deletes()[1] as HTMLElement);
    expect(screen.getAllByText("Click again to confirm")).toHaveLength(1);
    fireEvent.click(button("Add provider"));
    fireEvent.click(cancel());
    expect(screen.queryByText("Click again to confirm")).toBeNull();
    fireEvent.click(deletes()[1] as HTMLElement);
    await act(async () => fireEvent.click(deletes()[1] as HTMLElement));
    expect(transport.callsOf("delete_codex_provider")[0]?.args).toEqual({ id: "other" });
    expect(screen.getByText("No providers configured yet")).toBeTruthy();
  });

  it("a refused save keeps the form and shows the command's text", async () => {
    transport.answer("get_codex_providers", codexView());
    transport.fail("save_codex_provider", "base_url must start with http:// or https://");
    await mount("codex");
    fireEvent.click(button("Add provider"));
    type(field("Name"), " Gate ");
    type(field("Base URL"), "HTTPS://gate.test/v1");
    await act(async () => fireEvent.click(button("Save")));
    expect(transport.callsOf("save_codex_provider")[0]?.args).toEqual({
      entry: {
        id: "gate",
        name: "Gate",
        baseURL: "HTTPS://gate.test/v1",
        apiKey: "",
        model: "",
        wireApi: "responses",
        active: false,
      },
    });
    expect(screen.getByText("base_url must start with http:// or https://")).toBeTruthy();
    expect(field("Name").value).toBe(" Gate ");
  });
});

describe("Claude Code editor", { timeout: RENDER_TIMEOUT_MS }, () => {
  const view = (configured: boolean): ClaudeProviderView => ({
    configFile: "/h/.claude/settings.json",
    exists: true,
    configured,
    provider: {
      name: "",
      baseURL: configured ? "https://gate.test/anthropic" : "",
      apiKey: configured ? "sk-••••••••abcd" : "",
      tiers: [{ tier: "sonnet", model: configured ? "glm-4.6" : "", name: "" }],
      otherKeys: ["permissions"],
    },
  });

  it("configures from the empty state, saves trimmed, and shows the card", async () => {
    transport.answer("get_claude_provider", view(false));
    transport.answer("save_claude_provider", view(true));
    await mount("claude-code");
    expect(screen.getByText("No provider configured yet")).toBeTruthy();
    fireEvent.click(button("Configure provider"));
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), {
      target: { value: "deepseek" },
    });
    expect(field("Sonnet model").value).toBe("deepseek-chat");
    type(field("Sonnet model"), " glm-4.6 ");
    type(field("Base URL"), " https://gate.test/anthropic ");
    fireEvent.click(button(/Advanced/));
    expect(screen.getByText("permissions")).toBeTruthy();
    await act(async () => fireEvent.click(button("Save")));
    const sent = transport.callsOf("save_claude_provider")[0]?.args
      .entry as ClaudeProviderView["provider"];
    expect(sent.baseURL).toBe("https://gate.test/anthropic");
    expect(sent.tiers.map((x) => [x.tier, x.model])).toEqual([
      ["sonnet", "glm-4.6"],
      ["opus", ""],
      ["haiku", ""],
    ]);
    expect(screen.getByText("Claude Code provider")).toBeTruthy();
    expect(screen.getByText("sonnet: glm-4.6")).toBeTruthy();
    expect(screen.getByText("Key set")).toBeTruthy();
  });

  it("a failed delete stays armed and shows the text", async () => {
    transport.answer("get_claude_provider", view(true));
    transport.fail("delete_claude_provider", "config lock poisoned");
    await mount("claude-code");
    fireEvent.click(button("Delete"));
    await act(async () => fireEvent.click(button("Click again to confirm")));
    expect(screen.getByText("config lock poisoned")).toBeTruthy();
    expect(button("Click again to confirm")).toBeTruthy();
  });
});

describe("OpenCode and pi editors", { timeout: RENDER_TIMEOUT_MS }, () => {
  it("OpenCode keeps one model row, sends ids as typed and headers back", async () => {
    const headers = { "X-Team": "a" };
    const ocView: OpenCodeProviderView = {
      configFile: "/h/.config/opencode/opencode.json",
      exists: false,
      providers: [
        {
          id: "gw",
          name: "Gateway",
          npm: "@ai-sdk/openai-compatible",
          baseURL: "https://gw.test/v1",
          apiKey: "",
          headers,
          models: [{ id: "m1", name: "One" }],
        },
      ],
      npmPackages: [{ value: "@ai-sdk/openai-compatible", label: "OpenAI 兼容" }],
    };
    transport.answer("get_opencode_providers", ocView);
    transport.answer("save_opencode_provider", ocView);
    await mount("opencode");
    expect(screen.getByText("file not created yet")).toBeTruthy();
    expect(screen.getByText("openai-compatible")).toBeTruthy();
    fireEvent.click(button("Edit"));
    expect(button("Delete")).toHaveProperty("disabled", true);
    fireEvent.click(button("Add model"));
    type(field("Models 2 id"), " m2 ");
    await act(async () => fireEvent.click(button("Save")));
    expect(transport.callsOf("save_opencode_provider")[0]?.args.entry).toEqual({
      ...ocView.providers[0],
      models: [
        { id: "m1", name: "One" },
        { id: " m2 ", name: "" },
      ],
    });
  });

  it("pi removes its last row, locks the key when editing and sets a default", async () => {
    const piView: PiProviderView = {
      configFile: "/h/.pi/agent/models.json",
      exists: true,
      settingsFile: "/h/.pi/agent/settings.json",
      defaultProvider: "gw",
      defaultModel: "",
      providers: [
        {
          id: "gw",
          name: "",
          baseURL: "https://gw.test/v1",
          apiKey: "",
          api: "openai-completions",
          models: [
            { id: "a", name: "a" },
            { id: "b", name: "b" },
            { id: "c", name: "c" },
          ],
          isDefault: false,
        },
      ],
      apis: [{ value: "anthropic-messages", label: "Anthropic Messages" }],
    };
    transport.answer("get_pi_providers", piView);
    transport.answer("activate_pi_provider", {
      ...piView,
      defaultModel: "a",
      providers: [{ ...piView.providers[0], isDefault: true }],
    });
    await mount("pi");
    expect(screen.getByText("gw", { selector: "span.font-medium" })).toBeTruthy();
    expect(screen.getByTitle("a, b, c").textContent).toBe("3 model(s)");
    await act(async () => fireEvent.click(button("Set default")));
    expect(transport.callsOf("activate_pi_provider")[0]?.args).toEqual({ id: "gw", model: null });
    expect(screen.getByText("gw / a")).toBeTruthy();
    fireEvent.click(button("Add provider"));
    expect((screen.getByRole("combobox", { name: "API" }) as HTMLSelectElement).value).toBe(
      "anthropic-messages",
    );
    fireEvent.click(button("Delete"));
    expect(screen.queryByRole("textbox", { name: "Models 1 id" })).toBeNull();
    expect(screen.getByText("Enter at least one model ID")).toBeTruthy();
    fireEvent.click(cancel());
    fireEvent.click(button("Edit"));
    expect(field("Provider key").disabled).toBe(true);
    expect(screen.getByText(/cannot be changed/)).toBeTruthy();
  });
});
