// The real page in Debian's Chromium, through the test bridge of the real binary: a temp HOME,
// fake agent CLIs on PATH, and this process's own network namespace (see CMakeLists).
// Environment: QUILLTAP_BINARY (the built binary), QUILLTAP_UI_DIR (ui/, for playwright-core),
// QUILLTAP_UI_SHOTS (folder for the screenshots).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.QUILLTAP_UI_DIR, "package.json"));
const { chromium } = require("playwright-core");

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' " +
  "data:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";
const shots = process.env.QUILLTAP_UI_SHOTS;
const token = randomBytes(24).toString("hex");
let root;
let app;
let errors = "";
let base;
let context;

async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}\n${errors}`);
    }
    await new Promise((resume) => setTimeout(resume, 100));
  }
}

async function invoke(command, args = {}) {
  const response = await fetch(`${base}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  return response.json();
}

function fakeAgent(bin, name, version) {
  const file = path.join(bin, name);
  fs.writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo ${version}; exit 0; fi\necho ok\n`);
  fs.chmodSync(file, 0o755);
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "quilltap-ui-"));
  const home = path.join(root, "home");
  const run = path.join(root, "run");
  const bin = path.join(root, "bin");
  for (const dir of [home, run, bin]) {
    fs.mkdirSync(dir, { mode: 0o700 });
  }
  fakeAgent(bin, "opencode", "1.4.2");
  fakeAgent(bin, "claude", "2.1.0 (Claude Code)");
  app = spawn(process.env.QUILLTAP_BINARY, ["--headless"], {
    env: {
      HOME: home,
      XDG_RUNTIME_DIR: run,
      PATH: `${bin}:/usr/bin:/bin`,
      QUILLTAP_LOG: "info",
      QUILLTAP_TEST_BRIDGE_TOKEN: token,
      QUILLTAP_TEST_BRIDGE_PORT: "0",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  app.stderr.on("data", (chunk) => (errors += chunk));
  const port = await until("the bridge", () =>
    /test bridge listening on 127\.0\.0\.1:(\d+)/.exec(errors)?.[1],
  );
  base = `http://127.0.0.1:${port}`;
  await until("agent discovery", async () => {
    const status = (await invoke("get_status")).ok;
    return status?.agents?.some((a) => a.id === "opencode" && a.installed);
  });
  context = await chromium.launchPersistentContext(path.join(root, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    locale: "en-US",
    viewport: { width: 900, height: 670 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await context?.close();
  if (app && app.exitCode === null) {
    const exited = new Promise((resume) => app.once("exit", resume));
    await fetch(`${base}/tray/quit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    }).catch(() => undefined);
    const timer = setTimeout(() => app.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// Boxes of the main view's parts, to find overlaps and parts cut off by the window.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const box = (selector) => document.querySelector(selector)?.getBoundingClientRect();
    const parts = {
      strip: box("[data-qt-drag-region]"),
      sidebar: box("aside"),
      topBar: box("main header"),
      composer: box("main textarea"),
    };
    for (const [name, rect] of Object.entries(parts)) {
      if (!rect || rect.width === 0 || rect.height === 0) {
        faults.push(`${name} is not shown`);
      } else if (rect.right > innerWidth + 0.5 || rect.bottom > innerHeight + 0.5) {
        faults.push(`${name} is cut off by the window`);
      }
    }
    const overlap = (a, b) =>
      a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    if (overlap(parts.strip, parts.topBar)) faults.push("title strip overlaps the top bar");
    if (overlap(parts.sidebar, parts.topBar)) faults.push("sidebar overlaps the top bar");
    if (document.documentElement.scrollWidth > innerWidth) faults.push("the page is wider than the window");
    for (const el of document.querySelectorAll("main header *, aside button")) {
      if (el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== "ellipsis") {
        faults.push(`text cut: ${el.textContent}`);
      }
    }
    return faults;
  });
}

test("the page through the bridge shows the real core's agents and switches language", async () => {
  const index = await fetch(`${base}/`);
  assert.equal(index.status, 200);
  assert.equal(index.headers.get("content-security-policy"), CSP);
  assert.match(await index.text(), /<div id="root">/);

  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));

  // The wizard covers the main view until the setup is marked completed.
  await page.goto(`${base}/#token=${token}`);
  await until("the token to leave the address bar", () => new URL(page.url()).hash === "", 10_000);
  assert.equal(new URL(page.url()).pathname, "/");
  await page.evaluate(() => localStorage.setItem("quilltap.setup.completed", "1"));
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);

  const status = (await invoke("get_status")).ok;
  const installed = status.agents.filter((a) => a.installed).map((a) => a.name);
  assert.ok(installed.includes("OpenCode") && installed.includes("Claude Code"), installed.join());
  const agentPicker = page.getByRole("button", { name: "Switch agent" });
  await agentPicker.click();
  const agentOptions = page.getByRole("listbox", { name: "Switch agent" }).getByRole("option");
  assert.deepEqual(await agentOptions.allTextContents(), installed);
  await page.keyboard.press("Escape");
  await page.getByRole("listbox", { name: "Switch agent" }).waitFor({ state: "detached" });
  const current = status.agents.find((a) => a.id === (status.activeAgentId || "opencode"));
  assert.equal(await page.getByTestId("agent-pill").textContent(), current.name);
  await page.getByText("Online", { exact: true }).waitFor();
  assert.deepEqual(await layoutFaults(page), []);
  await page.screenshot({ path: path.join(shots, "main-en.png") });

  await page.getByRole("button", { name: "Settings & Pairing" }).click();
  await page.getByRole("button", { name: "中文" }).click();
  await page.getByRole("dialog", { name: "通用" }).waitFor();
  await page.screenshot({ path: path.join(shots, "settings-zh.png") });
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "新对话" }).waitFor();
  await page.getByText("在线").waitFor();
  assert.deepEqual(await layoutFaults(page), []);
  await page.screenshot({ path: path.join(shots, "main-zh.png") });
  assert.equal(await page.evaluate(() => localStorage.getItem("quilltap.langMode")), "zh");
  assert.deepEqual(pageErrors, []);
});

test("an event from the core reaches the page: the tray's pairing item opens the settings", async () => {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${base}/#token=${token}`);
  // Loaded through the page's own invokes.
  await page.getByTestId("agent-pill").waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);
  const clicked = await fetch(`${base}/tray/show_pairing`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
  });
  assert.equal(clicked.status, 200);
  // "pairing-revealed" came over the page's event stream.
  await page.getByRole("dialog").waitFor({ timeout: 10_000 });
  await page.screenshot({ path: path.join(shots, "pairing-revealed.png") });
});
