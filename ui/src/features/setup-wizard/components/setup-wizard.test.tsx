import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import { forgetCorePlatform } from "@/lib/core-platform";
import type { AgentInstallInfo, EnvironmentStatus, PairingInfo } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import { SetupWizard, type SetupWizardProps } from "./setup-wizard";

const method = (display: string) => ({
  id: display,
  needsNode: true,
  minNodeMajor: 22,
  needsPython: false,
  blocked: null,
  display,
  recommended: true,
});

function agent(id: string, installed: boolean): AgentInstallInfo {
  return {
    id,
    name: `${id} cli`,
    installed,
    version: installed ? "1.0" : null,
    path: installed ? `/bin/${id}` : null,
    methods: [method(`npm i -g ${id}`)],
  };
}

function environment(agents: AgentInstallInfo[]): EnvironmentStatus {
  return {
    node: {
      installed: true,
      version: "22.24.0",
      path: "/n/node",
      major: 22,
      compatible: true,
      source: "nvm",
    },
    npm: { installed: true, version: "10.9.0", path: null },
    nvm: { installed: false, version: null, path: null, root: null },
    python: { installed: false, version: null, path: null },
    agents,
  };
}

const pairing: PairingInfo = {
  code: "123456",
  expiresAt: null,
  url: "quilltap://pair?host=10.0.0.2&port=8787&code=123456",
  deviceId: "qt_win_1",
  deviceName: "box",
  host: "10.0.0.2",
  port: 8787,
};

// Rendering through the whole page stack is slow on a loaded machine.
const RENDER_TIMEOUT_MS = 30_000;

let transport: FakeTransport;
let modelsOf: Record<string, boolean>;

beforeEach(() => {
  transport = new FakeTransport();
  modelsOf = { opencode: false };
  transport
    .answer("check_environment", environment([agent("opencode", true), agent("pi", false)]))
    .answer("installed_node_versions", [])
    .answer("get_status", { runtimeState: "online" })
    .answer("get_agent_models", (args: Record<string, unknown>) => ({
      providers: modelsOf[String(args.agentId)]
        ? [{ id: "p", name: "P", models: [{ id: "m", name: "M" }] }]
        : [],
    }))
    .answer("switch_node_default", null)
    .answer("browse_roots", {
      platform: "windows",
      pathSeparator: "/",
      homeDir: "/home/u",
      drives: [],
    })
    .answer("get_pi_providers", { providers: [] });
  setTransportForTest(transport);
  forgetCorePlatform();
});

afterEach(() => {
  vi.useRealTimers();
});

function props(over: Partial<SetupWizardProps> = {}): SetupWizardProps {
  return {
    pairing: null,
    settingsOpen: false,
    pairingSuccessCount: 0,
    onOpenSettings: vi.fn(),
    onRevealPairing: vi.fn(),
    onFinish: vi.fn(),
    ...over,
  };
}

function show(p: SetupWizardProps) {
  const view = render(
    <I18nProvider>
      <SetupWizard {...p} />
    </I18nProvider>,
  );
  return {
    ...view,
    update: (next: SetupWizardProps) =>
      view.rerender(
        <I18nProvider>
          <SetupWizard {...next} />
        </I18nProvider>,
      ),
  };
}

const step = () => screen.getByTestId("setup-wizard").getAttribute("data-step");
const button = (name: string) => screen.getByRole("button", { name });
const settle = () => act(async () => {});

async function walkToModels() {
  fireEvent.click(button("Get Started"));
  await settle();
  fireEvent.click(button("Continue"));
  await settle();
  expect(step()).toBe("agents");
  fireEvent.click(button("Continue"));
  await settle();
  expect(step()).toBe("models");
}

describe("SetupWizard", { timeout: RENDER_TIMEOUT_MS }, () => {
  beforeEach(() => localStorage.setItem("quilltap.langMode", "en"));

  it("walks to the last step, re-checking when the settings close on the models step", async () => {
    const p = props({ pairing });
    const view = show(p);
    await walkToModels();
    expect(button("Continue")).toHaveProperty("disabled", true);
    fireEvent.click(button("Configure"));
    expect(localStorage.getItem("quilltap.modelTab")).toBe("opencode");
    expect(p.onOpenSettings).toHaveBeenCalledWith("models");
    view.update({ ...p, settingsOpen: true });
    modelsOf.opencode = true;
    const checksBefore = transport.callsOf("check_environment").length;
    view.update({ ...p, settingsOpen: false });
    await settle();
    expect(transport.callsOf("check_environment").length).toBe(checksBefore + 1);
    // Every check also reads the service state again.
    expect(transport.callsOf("get_status").length).toBe(checksBefore + 1);
    expect(screen.getByText("Model ready")).toBeTruthy();
    fireEvent.click(button("Continue"));
    expect(step()).toBe("done");
    expect(screen.getByRole("img", { name: "Pair Your Phone" })).toBeTruthy();
    expect(screen.getByText("http://10.0.0.2:8787")).toBeTruthy();
    expect(screen.getByText("Or enter pairing code: 123456")).toBeTruthy();
    // The record has a code: nothing to reveal.
    expect(p.onRevealPairing).not.toHaveBeenCalled();
    fireEvent.click(button("Start QuillTap"));
    expect(p.onFinish).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("quilltap.setup.completed")).toBe("1");
  });

  // With a LAN address the record has a url but no code until one is revealed: the QR would
  // then hold no code and the code line would be missing.
  it.each([
    ["with a LAN address", "quilltap://pair?host=10.0.0.2&port=8787"],
    ["without a LAN address", null],
  ])("reveals a code on entering the last step %s, and again once it expires", async (_c, url) => {
    modelsOf.opencode = true;
    const p = props({ pairing: { ...pairing, url, code: null, expiresAt: null } });
    const view = show(p);
    await walkToModels();
    fireEvent.click(button("Continue"));
    expect(p.onRevealPairing).toHaveBeenCalledTimes(1);
    // The same codeless record read again while the reveal is under way asks nothing more.
    view.update({ ...p, pairing: { ...pairing, url, code: null, expiresAt: null } });
    expect(p.onRevealPairing).toHaveBeenCalledTimes(1);
    view.update({ ...p, pairing: { ...pairing, url } });
    expect(screen.getByText("Or enter pairing code: 123456")).toBeTruthy();
    fireEvent.click(button("Pairing Settings"));
    expect(p.onOpenSettings).toHaveBeenCalledWith("pairing");
    expect(p.onRevealPairing).toHaveBeenCalledTimes(1);
    // The code expired: the next read has none, and a new one is revealed.
    view.update({ ...p, pairing: { ...pairing, url, code: null, expiresAt: null } });
    expect(p.onRevealPairing).toHaveBeenCalledTimes(2);
  });

  it("finishes 1.4 s after a pairing on the last step, once", async () => {
    modelsOf.opencode = true;
    const p = props({ pairing });
    const view = show(p);
    await walkToModels();
    vi.useFakeTimers();
    fireEvent.click(button("Continue"));
    view.update({ ...p, pairingSuccessCount: 1 });
    expect(screen.getByText("Paired!")).toBeTruthy();
    view.update({ ...p, pairingSuccessCount: 2 });
    act(() => vi.advanceTimersByTime(1399));
    expect(p.onFinish).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(p.onFinish).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(5000));
    expect(p.onFinish).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("quilltap.setup.completed")).toBe("1");
  });

  it("a pairing before the last step finishes from the no-agents screen too", async () => {
    transport.answer("check_environment", environment([agent("pi", false)]));
    const p = props({ pairingSuccessCount: 1 });
    show(p);
    fireEvent.click(button("Get Started"));
    await settle();
    fireEvent.click(button("Continue"));
    vi.useFakeTimers();
    fireEvent.click(button("Continue"));
    expect(step()).toBe("done");
    expect(screen.getByText("No coding agents found yet.")).toBeTruthy();
    expect(screen.queryByText("Paired!")).toBeNull();
    act(() => vi.advanceTimersByTime(1400));
    expect(p.onFinish).toHaveBeenCalledTimes(1);
    expect(p.onRevealPairing).not.toHaveBeenCalled();
  });

  it("marks a copied command for 1.5 s, and the first timer spares a second agent's mark", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    transport.answer(
      "check_environment",
      environment([agent("opencode", true), agent("pi", false), agent("codex", false)]),
    );
    show(props());
    fireEvent.click(button("Get Started"));
    await settle();
    fireEvent.click(button("Continue"));
    vi.useFakeTimers();
    const card = (id: string) => document.querySelector(`[data-agent="${id}"]`) as HTMLElement;
    const copy = (id: string) => within(card(id)).getByRole("button", { name: /Cop/ });
    await act(async () => fireEvent.click(copy("pi")));
    expect(writeText).toHaveBeenCalledWith("npm i -g pi");
    await act(async () => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(copy("codex")));
    await act(async () => vi.advanceTimersByTime(600));
    // pi's timer has run out; codex keeps its mark.
    expect(card("pi").textContent).toContain("Copy Command");
    expect(card("codex").textContent).toContain("Copied");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(card("codex").textContent).toContain("Copy Command");
  });

  it("a failed Node switch shows its text; a successful one checks again", async () => {
    transport.answer("installed_node_versions", [
      {
        version: "22.24.0",
        major: 22,
        path: "/a",
        source: "nvm",
        isDefault: true,
        isActive: true,
        compatible: true,
      },
      {
        version: "24.1.0",
        major: 24,
        path: "/b",
        source: "nvm",
        isDefault: false,
        isActive: false,
        compatible: true,
      },
      {
        version: "18.0.0",
        major: 18,
        path: "/c",
        source: "system",
        isDefault: false,
        isActive: false,
        compatible: false,
      },
    ]);
    transport.answer("check_environment", {
      ...environment([agent("opencode", true)]),
      node: { ...environment([]).node, compatible: false, version: "18.0.0" },
    });
    show(props());
    fireEvent.click(button("Get Started"));
    await settle();
    fireEvent.click(button("Continue"));
    await settle();
    expect(step()).toBe("node");
    expect(screen.getByRole("heading", { name: "Update Node.js" })).toBeTruthy();
    expect(screen.getByText(/You already have newer versions/)).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Use" })).toHaveLength(1);
    expect(screen.getByText("In use")).toBeTruthy();
    expect(button("Continue")).toHaveProperty("disabled", true);
    transport.fail("switch_node_default", "nvm failed");
    await act(async () => fireEvent.click(button("Use")));
    expect(screen.getByText(/Switch failed/)).toBeTruthy();
    const checks = transport.callsOf("check_environment").length;
    transport.answer("switch_node_default", null);
    await act(async () => fireEvent.click(button("Use")));
    expect(transport.callsOf("switch_node_default").at(-1)?.args).toEqual({ version: "24.1.0" });
    expect(screen.queryByText(/Switch failed/)).toBeNull();
    expect(transport.callsOf("check_environment").length).toBe(checks + 1);
  });

  it.each([
    ["/", "Linux", false],
    ["\\", "Windows", true],
  ])(
    "a core whose separator is %j is named %s; the NVM for Windows guide: %s",
    async (separator, name, guide) => {
      transport
        .answer("browse_roots", {
          platform: "windows",
          pathSeparator: separator,
          homeDir: "",
          drives: [],
        })
        .answer("check_environment", {
          ...environment([agent("opencode", true)]),
          node: { ...environment([]).node, installed: false, version: null, compatible: false },
        });
      show(props());
      fireEvent.click(button("Get Started"));
      await settle();
      const row = document.querySelector("[data-row=swRowOS]") as HTMLElement;
      expect(row.textContent).toContain(name);
      expect(row.textContent).not.toContain(name === "Linux" ? "Windows" : "Linux");
      fireEvent.click(button("Continue"));
      await settle();
      expect(step()).toBe("node");
      expect(screen.queryByRole("button", { name: "Open NVM Guide" }) !== null).toBe(guide);
      expect(screen.getByRole("button", { name: "Open Node.js Website" })).toBeTruthy();
    },
  );

  it("an agent has a model when a provider lists one; pi's saved provider counts", async () => {
    transport
      .answer(
        "check_environment",
        environment(["opencode", "codex", "pi"].map((id) => agent(id, true))),
      )
      .answer("get_agent_models", (args: Record<string, unknown>) => ({
        providers:
          args.agentId === "opencode"
            ? [{ id: "p", name: "P", models: [{ id: "m", name: "M" }] }]
            : args.agentId === "codex"
              ? [{ id: "mine", name: "My Provider", models: [] }]
              : [],
      }))
      .answer("get_pi_providers", {
        providers: [{ id: "x", name: "X", models: [{ id: "m", name: "M" }] }],
      });
    show(props());
    await walkToModels();
    const badge = (id: string) =>
      document.querySelector(`[data-agent=${id}]`)?.querySelector("span + *")?.textContent;
    expect(["opencode", "codex", "pi"].map(badge)).toEqual([
      "Model ready",
      "No model yet",
      "Model ready",
    ]);
  });

  it("without a LAN address the last step shows the code and waits for the network", async () => {
    modelsOf.opencode = true;
    const waiting = { ...pairing, url: null, host: "0.0.0.0" };
    const p = props({ pairing: waiting });
    const view = show(p);
    await walkToModels();
    fireEvent.click(button("Continue"));
    expect(screen.queryByText("http://0.0.0.0:8787")).toBeNull();
    expect(screen.getByText("Waiting for network…")).toBeTruthy();
    expect(screen.getByText("Or enter pairing code: 123456")).toBeTruthy();
    expect(screen.queryByRole("img", { name: "Pair Your Phone" })).toBeNull();
    view.update({ ...p, pairing });
    expect(screen.getByRole("img", { name: "Pair Your Phone" })).toBeTruthy();
    expect(screen.queryByText("Waiting for network…")).toBeNull();
  });

  it("skipping marks the setup skipped", () => {
    const p = props();
    show(p);
    fireEvent.click(button("Skip for Now"));
    expect(localStorage.getItem("quilltap.setup.skipped")).toBe("1");
    expect(p.onFinish).toHaveBeenCalledTimes(1);
  });
});
