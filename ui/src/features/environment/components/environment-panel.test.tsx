import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { setTransportForTest } from "@/lib/bridge";
import { forgetCorePlatform } from "@/lib/core-platform";
import type { EnvironmentStatus, NodeVersion } from "@/lib/records";
import { I18nProvider } from "@/strings";
import { FakeTransport } from "@/test/fake-transport";
import { EnvJobStore } from "../env-job-store";
import { EnvironmentPanel } from "./environment-panel";

const tool = (version: string | null) => ({
  installed: version !== null,
  version,
  path: version ? "/usr/bin/x" : null,
});

function environment(extra: Partial<EnvironmentStatus> = {}): EnvironmentStatus {
  return {
    node: { ...tool("20.20.2"), major: 20, compatible: false, source: "nvm" },
    npm: tool("11.19.1"),
    nvm: { ...tool("1.2.2"), root: "/nvm" },
    python: tool(null),
    agents: [
      {
        id: "opencode",
        name: "OpenCode",
        installed: true,
        version: "1.4.2",
        path: "/bin/opencode",
        methods: [],
      },
      {
        id: "claude-code",
        name: "Claude Code",
        installed: false,
        version: null,
        path: null,
        methods: [
          {
            id: "native",
            needsNode: false,
            minNodeMajor: null,
            needsPython: false,
            blocked: null,
            display: "irm https://claude.ai/install.ps1 | iex",
            recommended: true,
          },
          {
            id: "npm",
            needsNode: true,
            minNodeMajor: 22,
            needsPython: false,
            blocked: "node-version",
            display: "npm install -g @anthropic-ai/claude-code",
            recommended: false,
          },
        ],
      },
    ],
    ...extra,
  };
}

const versions: NodeVersion[] = Array.from({ length: 10 }, (_, i) => ({
  version: `${30 - i}.1.0`,
  major: 30 - i,
  lts: i === 3,
  ltsName: i === 3 ? "Jod" : null,
  recommended: i === 3,
}));

let fake: FakeTransport;
let store: EnvJobStore;

function mount() {
  window.localStorage.setItem("quilltap.langMode", "en");
  return render(
    <I18nProvider>
      <EnvironmentPanel store={store} />
    </I18nProvider>,
  );
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const flush = () => act(async () => undefined);

beforeEach(() => {
  fake = new FakeTransport();
  fake.answer("check_environment", environment()).answer("get_node_versions", versions);
  setTransportForTest(fake);
  store = new EnvJobStore();
});

describe("EnvironmentPanel", () => {
  it("shows the tools, the Node hint, the chips and the agent CLIs as the core found them", async () => {
    mount();
    await flush();
    const node = screen.getByTestId("env-node");
    expect(node.textContent).toBe("20.20.2(via NVM)outdated");
    expect(screen.getByTestId("env-npm").textContent).toBe("11.19.1");
    expect(screen.getByTestId("env-python").textContent).toBe("Not installed");
    expect(
      screen.getByText(/Current Node 20\.20\.2 is below the recommended baseline \(≥ 22\)/),
    ).toBeTruthy();
    expect(screen.queryByText("Step 1 · Install NVM")).toBeNull();
    // Six chips and the custom one; the recommended row is chosen, not the first.
    const chips = screen.getAllByRole("button").filter((b) => b.hasAttribute("aria-pressed"));
    expect(chips.map((c) => c.textContent)).toEqual([
      "v30.1.0",
      "v29.1.0",
      "v28.1.0",
      "v27.1.0 LTS",
      "v26.1.0",
      "v25.1.0",
      "Custom version",
    ]);
    expect(button("v27.1.0 LTS").getAttribute("aria-pressed")).toBe("true");
    expect(button("v27.1.0 LTS").title).toBe("LTS · Jod");
    expect(screen.queryByText("v24.1.0")).toBeNull();

    const opencode = within(screen.getByTestId("env-agent-opencode"));
    expect(opencode.getByText("1.4.2")).toBeTruthy();
    expect(opencode.getByRole("button", { name: "Update" }).title).toBe(
      "Update to the latest version (official channel)",
    );
    const claude = within(screen.getByTestId("env-agent-claude-code"));
    const installs = claude.getAllByRole("button", { name: "Install" }) as HTMLButtonElement[];
    expect(claude.getByText("Native installer (official)")).toBeTruthy();
    expect(claude.getByText("★")).toBeTruthy();
    expect(claude.getByText("Requires Node ≥ 22")).toBeTruthy();
    expect(installs.map((b) => [b.disabled, b.title])).toEqual([
      [false, "irm https://claude.ai/install.ps1 | iex"],
      [true, "Requires Node ≥ 22"],
    ]);
  });

  it("after a failed check and version load offers only the custom field", async () => {
    fake.fail("check_environment", "join error: gone").fail("get_node_versions", "join error");
    mount();
    await flush();
    expect(screen.getByTestId("env-node").textContent).toBe("Not installed");
    expect(screen.getByTestId("env-nvm").textContent).toBe("Not installed");
    expect(screen.queryByText("Step 1 · Install NVM")).toBeNull();
    expect(screen.queryByText(/Node\.js is required/)).toBeNull();
    expect(screen.queryByText("AI agent CLIs")).toBeNull();
    expect(button("Custom version").getAttribute("aria-pressed")).toBe("true");
    const install = button("Install via NVM");
    expect(install.disabled).toBe(true);
    const field = screen.getByLabelText("Custom version");
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: "  v22.1 " } });
    expect(install.disabled).toBe(false);
    fake.hold("install_node");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(fake.callsOf("install_node").map((c) => c.args)).toEqual([{ version: "v22.1" }]);
    await flush();
    expect(button("Installing…").disabled).toBe(true);
    expect(button("Re-check").disabled).toBe(true);
    fake.fail("install_node", "NVM 未安装：请先安装 NVM，再通过它安装 Node");
    fake.release("install_node");
    await flush();
    expect(screen.getByTestId("env-log").textContent).toBe(
      "[node] ✗ NVM 未安装：请先安装 NVM，再通过它安装 Node",
    );
    expect(screen.getByTestId("env-log").firstElementChild?.className).toContain(
      "text-destructive",
    );
    // The check runs again after the job.
    expect(fake.callsOf("check_environment")).toHaveLength(2);
  });

  it.each([
    ["/", "NVM installs and switches Node versions."],
    [
      "\\",
      "NVM installs and switches Node versions; Windows may show a UAC prompt during install.",
    ],
  ])("with the core's separator %j the NVM hint reads %j", async (separator, hint) => {
    forgetCorePlatform();
    fake
      .answer("check_environment", environment({ nvm: { ...tool(null), root: null } }))
      .answer("browse_roots", {
        platform: "windows",
        pathSeparator: separator,
        homeDir: "",
        drives: [],
      });
    mount();
    await flush();
    expect(screen.getByText(hint)).toBeTruthy();
  });

  it("logs the job's events, opens the log when one ends and keeps jobs and caches across mounts", async () => {
    fake.answer("check_environment", environment({ nvm: { ...tool(null), root: null } }));
    const first = mount();
    await flush();
    expect(button("Install via NVM").disabled).toBe(true);
    expect(button("Install via NVM").title).toBe("Step 1 · Install NVM");
    fake.hold("install_nvm");
    fireEvent.click(button("Install NVM"));
    await flush();
    act(() => fake.emit("env-setup-log", { task: "nvm", line: "下载 NVM 安装包：x" }));
    act(() => fake.emit("env-setup-log", { task: "nvm", line: "" }));
    expect(screen.getByTestId("env-log").textContent).toBe("[nvm] 下载 NVM 安装包：x");
    fireEvent.click(button(/Install log/));
    expect(screen.queryByTestId("env-log")).toBeNull();
    first.unmount();

    // A second mount reuses the cached reads and shows the job still running.
    mount();
    await flush();
    expect(fake.callsOf("check_environment")).toHaveLength(1);
    expect(fake.callsOf("get_node_versions")).toHaveLength(1);
    expect(button("Installing…").disabled).toBe(true);
    expect(screen.queryByTestId("env-log")).toBeNull();
    act(() => fake.emit("env-setup-done", { task: "node-switch", ok: true, error: null }));
    expect(screen.getByTestId("env-log").textContent).toBe("[nvm] 下载 NVM 安装包：x");
    act(() => fake.emit("env-setup-done", { task: "nvm", ok: true, error: null }));
    expect(store.isBusy()).toBe(false);
    fake.answer("install_nvm", { installed: true, root: "/nvm" });
    fake.release("install_nvm");
    await flush();
    // After the NVM job: a new check and a new version list.
    expect(fake.callsOf("check_environment")).toHaveLength(2);
    expect(fake.callsOf("get_node_versions")).toHaveLength(2);
  });
});
