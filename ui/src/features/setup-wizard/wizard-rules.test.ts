import { describe, expect, it } from "vitest";
import type { AgentInstallInfo, EnvironmentStatus } from "@/lib/records";
import { finishedSetupMode, initialSetupMode, setupState, snapshotOf } from "@/lib/setup-state";
import {
  checkRows,
  installCommand,
  osLabel,
  serviceStateOf,
  setupReadiness,
  type ServiceState,
} from "./wizard-rules";

function agent(id: string, installed: boolean, over: Partial<AgentInstallInfo> = {}) {
  return { id, name: id, installed, version: null, path: null, methods: [], ...over };
}

function environment(over: {
  node?: Partial<EnvironmentStatus["node"]>;
  npm?: boolean;
  nvm?: boolean;
  agents?: AgentInstallInfo[];
}): EnvironmentStatus {
  return {
    node: {
      installed: true,
      version: "22.24.0",
      path: "/n/bin/node",
      major: 22,
      compatible: true,
      source: "system",
      ...over.node,
    },
    npm: { installed: over.npm ?? true, version: over.npm === false ? null : "10.9.0", path: null },
    nvm: {
      installed: over.nvm ?? false,
      version: over.nvm ? "1.2.2" : null,
      path: null,
      root: null,
    },
    python: { installed: false, version: null, path: null },
    agents: over.agents ?? [agent("opencode", true), agent("codex", false)],
  };
}

const rowsOf = (status: EnvironmentStatus | null, service: ServiceState = "pending") =>
  checkRows(status, service, "Windows", "detail", (n, total) => `${n}/${total}`).map((r) => [
    r.label,
    r.status,
    r.value,
    r.hint?.key ?? null,
  ]);

describe("the environment check rows", () => {
  it("before the first result", () => {
    expect(rowsOf(null)).toEqual([
      ["swRowOS", "success", "Windows", null],
      ["swRowNode", "unavailable", null, null],
      ["swRowNpm", "unavailable", null, "swWhyNpmMissing"],
      ["swRowNvm", "warning", null, "swWhyNvmMissing"],
      ["swRowQuilltap", "unavailable", null, null],
      ["swRowAgents", "warning", null, null],
    ]);
  });

  it("with a usable Node, npm, no NVM, a running service and one of two agents", () => {
    expect(rowsOf(environment({}), "ok")).toEqual([
      ["swRowOS", "success", "Windows", null],
      ["swRowNode", "success", "v22.24.0", null],
      ["swRowNpm", "success", "10.9.0", null],
      ["swRowNvm", "optional", null, "swNvmOptionalHint"],
      ["swRowQuilltap", "success", "detail", null],
      ["swRowAgents", "success", "1/2", null],
    ]);
  });

  it.each([
    // node, npm, nvm, service -> node, npm, nvm, service rows' status and the node hint
    [
      { installed: false, version: null },
      false,
      false,
      "failed",
      "warning",
      "unavailable",
      "warning",
      "warning",
      "swWhyNodeMissing",
    ],
    [
      { compatible: false, version: "18.0.0" },
      true,
      true,
      "pending",
      "warning",
      "success",
      "success",
      "unavailable",
      "swWhyNodeOld",
    ],
    [
      { compatible: false, version: null },
      false,
      false,
      "ok",
      "warning",
      "unavailable",
      "warning",
      "success",
      "swWhyNodeOld",
    ],
    [{}, false, true, "ok", "success", "warning", "success", "success", null],
  ] as const)(
    "node %j npm %s nvm %s service %s",
    (node, npm, nvm, service, nodeRow, npmRow, nvmRow, serviceRow, nodeHint) => {
      const rows = checkRows(environment({ node, npm, nvm }), service, "", "", () => "");
      expect(rows.map((r) => r.status).slice(1, 5)).toEqual([nodeRow, npmRow, nvmRow, serviceRow]);
      expect(rows[1]?.hint?.key ?? null).toBe(nodeHint);
    },
  );

  it("an old Node without a version reads v? and the required major", () => {
    const rows = checkRows(
      environment({ node: { compatible: false, version: null } }),
      "ok",
      "",
      "",
      () => "",
    );
    expect(rows[1]?.hint?.vars).toEqual({ version: "v?", n: 22 });
  });
});

describe("readiness and the service", () => {
  it.each([
    [null, null],
    [environment({ node: { installed: false } }), "needNode"],
    [environment({ node: { compatible: false } }), "needNode"],
    [environment({ agents: [agent("pi", false)] }), "needAgents"],
    [environment({ agents: [] }), "needAgents"],
    [environment({}), "ready"],
  ])("readiness %#", (status, readiness) => {
    expect(setupReadiness(status)).toBe(readiness);
  });

  it.each([
    ["online", "ok"],
    ["starting", "pending"],
    ["idle", "pending"],
    ["offline", "failed"],
    [null, "failed"],
  ])("a service whose LAN API is %s shows %s", (state, shown) => {
    expect(serviceStateOf(state)).toBe(shown);
  });
});

describe("install commands and the operating system", () => {
  const method = (display: string, recommended: boolean) => ({
    id: display,
    needsNode: true,
    minNodeMajor: null,
    needsPython: false,
    blocked: null,
    display,
    recommended,
  });

  it.each([
    [[], null],
    [[method("npm i -g a", false), method("winget b", false)], "npm i -g a"],
    [[method("npm i -g a", false), method("winget b", true)], "winget b"],
  ])("method list %# gives its command", (methods, command) => {
    expect(installCommand(agent("x", false, { methods }))).toBe(command);
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows 10 / 11"],
    ["Mozilla/5.0 (Windows NT 6.1; WOW64)", "Windows"],
    ["Mozilla/5.0 (Windows NT 100.0)", "Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Windows"],
    ["", "Windows"],
    [null, "Windows"],
  ])("user agent %j is %j", (ua, label) => {
    expect(osLabel(ua)).toBe(label);
  });
});

describe("setup state flags", () => {
  it.each([
    // completed, skipped -> shown on launch, mode on launch, mode after finishing
    [null, null, true, "wizard", "none"],
    [null, "1", false, "banner", "banner"],
    ["1", null, false, "none", "none"],
    ["1", "1", false, "banner", "none"],
    ["true", null, true, "wizard", "none"],
    [null, "yes", true, "wizard", "none"],
  ])("completed %j skipped %j", (completed, skipped, show, launch, afterFinish) => {
    if (completed !== null) localStorage.setItem("quilltap.setup.completed", completed);
    if (skipped !== null) localStorage.setItem("quilltap.setup.skipped", skipped);
    expect(setupState.shouldShowOnLaunch()).toBe(show);
    expect(initialSetupMode()).toBe(launch);
    expect(finishedSetupMode()).toBe(afterFinish);
  });

  it("skip, then finish from the banner's wizard, then reset", () => {
    setupState.markSkipped();
    expect(finishedSetupMode()).toBe("banner");
    setupState.markCompleted();
    expect(localStorage.getItem("quilltap.setup.skipped")).toBeNull();
    expect(finishedSetupMode()).toBe("none");
    setupState.saveSnapshot(environment({}));
    setupState.reset();
    expect([
      localStorage.getItem("quilltap.setup.completed"),
      localStorage.getItem("quilltap.setup.snapshot"),
    ]).toEqual([null, null]);
    setupState.markSkipped();
    expect(initialSetupMode()).toBe("banner");
  });

  it("the snapshot keeps its keys in order and reads back", () => {
    const status = environment({
      node: { version: null, path: null },
      agents: [agent("pi", true), agent("codex", false), agent("opencode", true)],
    });
    expect(Object.keys(snapshotOf(status, 5))).toEqual([
      "nodeVersion",
      "nodePath",
      "npmVersion",
      "nvmDetected",
      "installedAgents",
      "checkedAtMs",
    ]);
    setupState.saveSnapshot(status);
    expect(setupState.loadSnapshot()).toMatchObject({
      nodeVersion: null,
      nodePath: null,
      npmVersion: "10.9.0",
      nvmDetected: false,
      installedAgents: ["pi", "opencode"],
    });
    localStorage.setItem("quilltap.setup.snapshot", "{not json");
    expect(setupState.loadSnapshot()).toBeNull();
  });
});
