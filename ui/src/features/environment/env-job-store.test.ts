import { describe, expect, it, vi } from "vitest";
import type { NodeVersion } from "@/lib/records";
import {
  EnvJobStore,
  LOG_LIMIT,
  logLineTone,
  preselectVersion,
  versionChipLabel,
} from "./env-job-store";

const row = (version: string, extra: Partial<NodeVersion> = {}): NodeVersion => ({
  version,
  major: Number(version.split(".")[0]),
  lts: false,
  ltsName: null,
  recommended: false,
  ...extra,
});

describe("EnvJobStore", () => {
  it("keeps the newest 300 lines", () => {
    const store = new EnvJobStore();
    for (let i = 1; i <= LOG_LIMIT + 1; i++) {
      store.addLine(`line ${i}`);
    }
    expect(LOG_LIMIT).toBe(300);
    expect(store.log).toHaveLength(300);
    expect(store.log[0]).toBe("line 2");
    expect(store.log[299]).toBe("line 301");
  });

  it("runs a job once at a time, busy while it runs, and checks afterwards", async () => {
    const store = new EnvJobStore();
    const listener = vi.fn();
    store.subscribe(listener);
    let finish: (value: unknown) => void = () => undefined;
    const start = vi.fn(() => new Promise((resume) => (finish = resume)));
    const afterwards = vi.fn(async () => undefined);
    const first = store.run("node", start, afterwards);
    expect(store.isRunning("node")).toBe(true);
    expect(store.isBusy()).toBe(true);
    await store.run("node", start, afterwards);
    expect(start).toHaveBeenCalledTimes(1);
    finish("ok");
    await first;
    expect(store.isBusy()).toBe(false);
    expect(store.job("node")).toEqual({ running: false });
    expect(store.log).toEqual([]);
    expect(afterwards).toHaveBeenCalledTimes(1);
    expect(listener).toHaveBeenCalled();
  });

  it("a rejected job leaves its failure line and still checks", async () => {
    const store = new EnvJobStore();
    const afterwards = vi.fn(async () => undefined);
    await store.run(
      "node",
      () => Promise.reject("NVM 未安装：请先安装 NVM，再通过它安装 Node"),
      afterwards,
    );
    expect(store.log).toEqual(["[node] ✗ NVM 未安装：请先安装 NVM，再通过它安装 Node"]);
    expect(store.isRunning("node")).toBe(false);
    expect(afterwards).toHaveBeenCalledTimes(1);
  });

  it("an end event may come before the command settles; another job is then free to start", async () => {
    const store = new EnvJobStore();
    let finish: (value: unknown) => void = () => undefined;
    const job = store.run(
      "nvm",
      () => new Promise((resume) => (finish = resume)),
      async () => 0,
    );
    store.setRunning("nvm", false);
    expect(store.isBusy()).toBe(false);
    finish(null);
    await job;
    expect(store.job("never")).toBeUndefined();
  });
});

describe("the version chips", () => {
  it.each([
    [[row("24.1.0"), row("22.14.0", { lts: true, recommended: true })], "22.14.0"],
    [[row("24.1.0"), row("23.0.0")], "24.1.0"],
    [[], "custom"],
    [
      [
        row("lts", { major: null, lts: true, ltsName: "LTS", recommended: true }),
        row("latest", { major: null }),
      ],
      "lts",
    ],
  ])("%# preselects %s", (rows, chosen) => {
    expect(preselectVersion(rows)).toBe(chosen);
  });

  it.each([
    [row("22.14.0", { lts: true }), "v22.14.0 LTS"],
    [row("24.1.0"), "v24.1.0"],
    [row("lts", { major: null, lts: true }), "lts"],
    [row("latest", { major: null }), "latest"],
  ])("%j is labelled %s", (r, label) => {
    expect(versionChipLabel(r)).toBe(label);
  });
});

describe("logLineTone", () => {
  it.each([
    ["[node] Node 22 installed ✓", "success"],
    ["[node] ✗ failed", "failure"],
    ["[cli:pi] ✓ and ✗", "success"],
    ["[nvm] $ winget install", "plain"],
  ])("%j is %s", (line, tone) => {
    expect(logLineTone(line)).toBe(tone);
  });
});
