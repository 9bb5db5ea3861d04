import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect, useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import type {
  AgentEntryApi,
  AgentModels,
  ModelProviderSummary,
  ProviderCatalogEntry,
  ProviderStateResponse,
} from "@/lib/records";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import type { AgentEditorProps } from "../agent-editors";
import { CodexEditor } from "../editors";
import { ModelProvidersPanel, type ModelProvidersPanelProps } from "./model-providers-panel";
import { editDraft } from "./saved-providers";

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

const agent = (id: string, name: string): AgentEntryApi => ({
  id,
  name,
  installed: true,
  active: false,
  executable: true,
  version: "1",
});

const kimi: ProviderCatalogEntry = {
  id: "kimi",
  name: "Kimi (Moonshot)",
  displayName: "Kimi (月之暗面)",
  baseUrl: "https://api.moonshot.cn/anthropic",
  apiFormat: "anthropic",
  authStyle: "bearer",
  endpoints: [],
  models: ["kimi-k3", "kimi-latest"],
  modelsUrl: "https://api.moonshot.cn/v1/models",
  consoleUrl: "https://platform.moonshot.cn/console",
  websiteUrl: "",
  category: "cn_official",
};

const models = (extra: Partial<AgentModels>): AgentModels => ({
  agentId: "x",
  providers: [
    {
      id: "prov",
      name: "Provider A",
      models: [
        { id: "m1", name: "Model 1", available: true, isActive: true, isDefault: false },
        { id: "m2", name: "Model 2", available: false, isActive: false, isDefault: true },
      ],
    },
  ],
  activeModelId: null,
  preferredModelId: null,
  preferredProviderId: null,
  preferredStillValid: false,
  configVersion: "",
  ...extra,
});

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  fake
    .answer("get_model_providers", snapshot())
    .answer("get_provider_catalog", [kimi])
    .answer("get_agents", [agent("opencode", "OpenCode"), agent("codex", "Codex CLI")])
    .answer("get_agent_models", ({ agentId }: Record<string, unknown>) =>
      agentId === "opencode"
        ? models({ preferredModelId: "gone", preferredStillValid: false })
        : models({ activeModelId: "m1" }),
    )
    .answer("set_default_model", null);
  setTransportForTest(fake);
});

async function mount(props: ModelProvidersPanelProps = {}) {
  window.localStorage.setItem("quilltap.langMode", "en");
  const view = render(
    <I18nProvider>
      <ModelProvidersPanel {...props} />
    </I18nProvider>,
  );
  await act(async () => undefined);
  return view;
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tab = (name: string) => screen.getByRole("tab", { name });

describe("ModelProvidersPanel start and tabs", () => {
  it("reads everything once and falls back to General for an unknown stored tab", async () => {
    window.localStorage.setItem("quilltap.modelTab", "pi");
    await mount();
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(
      [
        "get_agent_models",
        "get_agent_models",
        "get_agents",
        "get_model_providers",
        "get_provider_catalog",
      ].sort(),
    );
    expect(tab("General").getAttribute("aria-selected")).toBe("true");
    expect(window.localStorage.getItem("quilltap.modelTab")).toBe("pi");
    expect(screen.getByTestId("proxy-card").textContent).toContain("http://127.0.0.1:15721");
    expect(screen.getByText("Stopped")).toBeTruthy();
    expect(screen.queryByTestId("agent-editor-pi")).toBeNull();
    fireEvent.click(tab("Codex CLI"));
    expect(window.localStorage.getItem("quilltap.modelTab")).toBe("codex");
    const section = screen.getByTestId("agent-editor-codex");
    expect(section.textContent).toBe("Codex providerconfig.toml");
  });

  it("opens on a stored agent tab that is listed", async () => {
    window.localStorage.setItem("quilltap.modelTab", "codex");
    await mount();
    expect(tab("Codex CLI").getAttribute("aria-selected")).toBe("true");
    expect(screen.getByTestId("agent-editor-codex")).toBeTruthy();
  });

  it("without a snapshot shows no endpoint, keeps the switches off and the default port hint", async () => {
    fake.fail("get_model_providers", "store unreadable").fail("get_agents", "x");
    await mount();
    expect(screen.getByRole("alert").textContent).toBe("store unreadable");
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
    fireEvent.click(button("Proxy settings"));
    expect(button("Enable").disabled).toBe(true);
    expect((screen.getByLabelText("Port") as HTMLInputElement).value).toBe("");
    expect(screen.getByText(/ANTHROPIC_BASE_URL=http:\/\/127\.0\.0\.1:15721/)).toBeTruthy();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["General"]);
  });

  it("keeps every hosted editor mounted and tells it which tab is active", async () => {
    const seen: string[] = [];
    function Editor({ active }: AgentEditorProps) {
      const [mounts] = useState(() => {
        seen.push("mount");
        return seen.length;
      });
      useEffect(() => {
        seen.push(`active=${active}`);
      }, [active]);
      return active ? <p>editor {mounts}</p> : null;
    }
    await mount({ editors: { codex: Editor } });
    fireEvent.click(tab("Codex CLI"));
    expect(screen.getByText("editor 1")).toBeTruthy();
    fireEvent.click(tab("General"));
    expect(screen.queryByText("editor 1")).toBeNull();
    fireEvent.click(tab("Codex CLI"));
    expect(seen).toEqual(["mount", "active=false", "active=true", "active=false", "active=true"]);
  });
});

describe("ProxyCard", () => {
  it("filters the port field, commits only a new port and toggles with the field's port", async () => {
    fake.answer("set_model_proxy", ({ enabled, port }: Record<string, unknown>) =>
      snapshot({ proxyEnabled: enabled as boolean, proxyPort: port as number, proxyRunning: true }),
    );
    await mount();
    fireEvent.click(button("Proxy settings"));
    const field = screen.getByLabelText("Port") as HTMLInputElement;
    expect(field.value).toBe("15721");
    fireEvent.blur(field);
    fireEvent.change(field, { target: { value: "8o80" } });
    expect(field.value).toBe("880");
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => undefined);
    expect(fake.callsOf("set_model_proxy").map((c) => c.args)).toEqual([
      { enabled: false, port: 880 },
    ]);
    expect(screen.getByText("Forwarding")).toBeTruthy();
    expect(screen.getByTestId("proxy-card").textContent).toContain("http://127.0.0.1:880");
    fireEvent.change(field, { target: { value: "0" } });
    fireEvent.blur(field);
    fireEvent.click(button("Enable"));
    await act(async () => undefined);
    expect(fake.callsOf("set_model_proxy").map((c) => c.args)).toEqual([
      { enabled: false, port: 880 },
      { enabled: true, port: 880 },
    ]);
    expect(button("Disable")).toBeTruthy();
    // The field keeps what was typed; replies do not reset it.
    expect(field.value).toBe("0");
  });

  it("shows a failed start and its cause; a refused command lands in the error line", async () => {
    fake.answer("set_model_proxy", () =>
      snapshot({ proxyEnabled: true, proxyError: "bind 127.0.0.1:15721 failed: in use" }),
    );
    fake.fail("set_model_failover", "store write failed");
    await mount();
    fireEvent.click(button("Proxy settings"));
    fireEvent.click(button("Enable"));
    await act(async () => undefined);
    expect(screen.getByText("Start failed")).toBeTruthy();
    expect(screen.getByText("bind 127.0.0.1:15721 failed: in use")).toBeTruthy();
    fireEvent.click(button("Failover: Enable"));
    await act(async () => undefined);
    expect(screen.getByRole("alert").textContent).toBe("store write failed");
  });
});

describe("ProxyProviderForm", () => {
  it("keeps a refused save open with what was typed, and closes after a save the store took", async () => {
    window.localStorage.setItem("quilltap.modelTab", "codex");
    await mount();
    fireEvent.click(button("Add provider"));
    const form = within(screen.getByTestId("provider-form"));
    expect(form.getByText("Owner: Codex CLI (locked after creation)")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Add provider" })).toBeNull();
    const name = form.getByPlaceholderText("e.g. Kimi / DeepSeek") as HTMLInputElement;
    const base = form.getByPlaceholderText("e.g. https://api.example.com") as HTMLInputElement;
    const save = form.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(name, { target: { value: " Mine " } });
    fireEvent.change(base, { target: { value: "  " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(base, { target: { value: "ftp://x " } });
    fireEvent.change(form.getByPlaceholderText("Provider secret (stored locally only)"), {
      target: { value: " sk-1 " },
    });
    fireEvent.change(form.getByPlaceholderText("e.g. kimi-k2.5"), { target: { value: "  " } });
    fake.fail("save_model_provider", "base_url must start with http:// or https://");
    fireEvent.click(save);
    await act(async () => undefined);
    expect(form.getByRole("alert").textContent).toBe(
      "base_url must start with http:// or https://",
    );
    expect(name.value).toBe(" Mine ");
    expect(base.value).toBe("ftp://x ");
    expect(fake.callsOf("save_model_provider")[0]?.args.provider).toEqual({
      id: "",
      name: "Mine",
      baseUrl: "ftp://x",
      apiKey: " sk-1 ",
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

    fake.answer("save_model_provider", snapshot({ currentId: "new" }));
    fireEvent.change(base, { target: { value: "https://x" } });
    fireEvent.click(save);
    await act(async () => undefined);
    expect(screen.queryByTestId("provider-form")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Add provider")).toBeTruthy();
  });

  it("fills from a preset, fetches models and maps a refused key", async () => {
    await mount();
    fireEvent.click(button("Add provider"));
    const form = within(screen.getByTestId("provider-form"));
    expect(
      form.getByText("Owner: General (available to all agents) (locked after creation)"),
    ).toBeTruthy();
    fireEvent.change(form.getByRole("combobox", { name: /Provider/ }), {
      target: { value: "kimi" },
    });
    expect((form.getByPlaceholderText("e.g. Kimi / DeepSeek") as HTMLInputElement).value).toBe(
      "Kimi (月之暗面)",
    );
    expect(form.getByRole("link", { name: "Get API Key" }).getAttribute("href")).toBe(
      kimi.consoleUrl,
    );
    fireEvent.click(form.getByRole("button", { name: "Advanced" }));
    expect(form.getByTestId("effective-endpoint").textContent).toBe(
      "https://api.moonshot.cn/anthropic/v1/messages",
    );
    expect(form.getByRole("button", { name: "kimi-k3" }).getAttribute("aria-pressed")).toBe("true");
    fake.fail("fetch_provider_models", "upstream 403: invalid api key");
    fireEvent.click(form.getByRole("button", { name: "Fetch models" }));
    await act(async () => undefined);
    expect(fake.callsOf("fetch_provider_models")[0]?.args).toEqual({
      providerId: "kimi",
      apiKey: null,
    });
    expect(form.getByText("Invalid API key")).toBeTruthy();
    fake.answer("fetch_provider_models", ["a-model", "b-model"]);
    fireEvent.click(form.getByRole("button", { name: "Fetch models" }));
    await act(async () => undefined);
    fireEvent.click(form.getByRole("button", { name: "b-model" }));
    expect((form.getByPlaceholderText("e.g. kimi-k2.5") as HTMLInputElement).value).toBe("b-model");
    expect(form.queryByRole("button", { name: "kimi-k3" })).toBeNull();
    fireEvent.click(form.getAllByRole("button", { name: "Cancel" })[1] as HTMLElement);
    expect(screen.queryByTestId("provider-form")).toBeNull();
    expect(fake.callsOf("save_model_provider")).toHaveLength(0);
  });
});

describe("AgentModelsSection", () => {
  it("shows each agent's model with its badges and sets or clears a default", async () => {
    await mount();
    fireEvent.click(button("Agent models"));
    const opencode = button(/^OpenCode/);
    expect(opencode.textContent).toBe("OpenCodeStale bindinggoneDefault");
    const codex = button(/^Codex CLI/);
    expect(codex.textContent).toBe("Codex CLIm1From CLI");
    fireEvent.click(codex);
    expect(screen.queryByRole("button", { name: "Clear default" })).toBeNull();
    const m2 = button("Model 2");
    expect(m2.getAttribute("aria-pressed")).toBe("true");
    expect(button("Model 1").className).not.toContain("opacity-50");
    fireEvent.click(button("Model 1"));
    await act(async () => undefined);
    expect(fake.callsOf("set_default_model").map((c) => c.args)).toEqual([
      { agentId: "codex", modelId: "m1", providerId: "prov" },
    ]);
    expect(fake.callsOf("get_agent_models").filter((c) => c.args.agentId === "codex")).toHaveLength(
      2,
    );
    fireEvent.click(opencode);
    fireEvent.click(button("Clear default"));
    await act(async () => undefined);
    expect(fake.callsOf("set_default_model").at(-1)?.args).toEqual({
      agentId: "opencode",
      modelId: null,
      providerId: null,
    });
  });
});

describe("AgentModelsSection after an editor change", () => {
  it("shows the model an editor's change brought, without reopening the panel", async () => {
    window.localStorage.setItem("quilltap.modelTab", "codex");
    const provider = (id: string, model: string, active: boolean) => ({
      id,
      name: id,
      baseURL: `https://${id}.example.test/v1`,
      wireApi: "responses",
      apiKey: "",
      model,
      active,
    });
    const view = (activeId: string) => ({
      configFile: "/h/.codex/config.toml",
      exists: true,
      activeId,
      providers: [
        provider("one", "model-one", activeId === "one"),
        provider("two", "model-two", activeId === "two"),
      ],
      wireApis: [{ value: "responses", label: "Responses" }],
    });
    let activeModel: string | null = null;
    fake
      .answer("get_codex_providers", view("one"))
      .answer("activate_codex_provider", () => {
        activeModel = "model-two";
        return view("two");
      })
      .answer("get_agent_models", ({ agentId }: Record<string, unknown>) =>
        models({
          agentId: String(agentId),
          activeModelId: agentId === "codex" ? activeModel : null,
        }),
      );
    await mount({ editors: { codex: CodexEditor } });
    fireEvent.click(button("Agent models"));
    expect(button(/^Codex CLI/).textContent).toBe("Codex CLI—");
    fireEvent.click(screen.getAllByRole("button", { name: "Set active" })[0] as HTMLElement);
    await act(async () => undefined);
    expect(fake.callsOf("activate_codex_provider")).toHaveLength(1);
    expect(button(/^Codex CLI/).textContent).toBe("Codex CLImodel-twoFrom CLI");
  });
});

describe("saved proxy providers", () => {
  const saved = (id: string, agentId: string, extra: Partial<ModelProviderSummary> = {}) => ({
    id,
    agentId,
    name: `Provider ${id}`,
    baseUrl: `https://${id}.example.test/v1`,
    apiKeyMasked: "sk-••••1234",
    hasKey: true,
    apiFormat: "openai_chat",
    authStyle: "auto",
    isFullUrl: false,
    model: `model-${id}`,
    notes: null,
    createdAtMs: 1,
    sortIndex: 0,
    ...extra,
  });

  it("lists the active tab's providers; edit saves under the same id, delete takes two clicks", async () => {
    const general = saved("a", "");
    const codexOwned = saved("b", "codex", { apiFormat: "anthropic", hasKey: false, model: null });
    fake
      .answer("get_model_providers", snapshot({ providers: [general, codexOwned] }))
      .answer(
        "save_model_provider",
        snapshot({ providers: [{ ...general, name: "Renamed" }, codexOwned] }),
      )
      .answer("delete_model_provider", snapshot({ providers: [codexOwned] }));
    await mount();
    const rows = () => screen.queryAllByTestId("saved-provider");
    expect(rows().map((r) => r.textContent)).toEqual([
      "Provider aOpenAI Chat CompletionsKey seta.example.test/v1model-a",
    ]);
    fireEvent.click(tab("Codex CLI"));
    expect(rows().map((r) => r.textContent)).toEqual([
      "Provider bAnthropic MessagesNo keyb.example.test/v1—",
    ]);
    fireEvent.click(tab("General"));

    fireEvent.click(within(rows()[0] as HTMLElement).getByRole("button", { name: "Edit" }));
    const form = within(screen.getByTestId("provider-form"));
    expect(form.getByText("Edit")).toBeTruthy();
    expect(rows()).toHaveLength(0);
    const name = form.getByPlaceholderText("e.g. Kimi / DeepSeek") as HTMLInputElement;
    expect(name.value).toBe("Provider a");
    expect(form.getByPlaceholderText("Leave blank to keep the saved key")).toBeTruthy();
    fireEvent.change(name, { target: { value: "Renamed" } });
    fireEvent.click(form.getByRole("button", { name: "Save" }));
    await act(async () => undefined);
    expect(fake.callsOf("save_model_provider")[0]?.args).toEqual({
      provider: { ...editDraft(general), name: "Renamed" },
    });
    expect(screen.queryByTestId("provider-form")).toBeNull();
    expect(rows()[0]?.textContent).toContain("Renamed");

    const remove = () =>
      within(rows()[0] as HTMLElement).getByRole("button", { name: /Delete|Click again/ });
    fireEvent.click(remove());
    expect(fake.callsOf("delete_model_provider")).toHaveLength(0);
    await act(async () => fireEvent.click(remove()));
    expect(fake.callsOf("delete_model_provider")[0]?.args).toEqual({ id: "a" });
    expect(rows()).toHaveLength(0);
  });
});
