// What the browser tests share: the real binary with its test bridge, started in a temp folder
// of its own (HOME, XDG_RUNTIME_DIR, fake agent CLIs on PATH), and Debian's Chromium on a
// profile in the same folder. One binary a test process: `until`, `invoke` and `bridgeLog` speak
// of the one `launchApp` started.
// Environment: QUILLTAP_BINARY (the built binary), QUILLTAP_UI_DIR (ui/, for playwright-core).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.QUILLTAP_UI_DIR, "package.json"));
const { chromium } = require("playwright-core");

// The bridge's bearer token, also handed to the page in the address's fragment.
export const token = randomBytes(24).toString("hex");
let app;
let base;
let log = "";

// What the binary has written to stderr so far.
export const bridgeLog = () => log;

// Resolves with the first truthy value of `check`, polled every 100 ms; past `ms` it throws,
// naming `what`, with the tail of the binary's log.
export async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}\n${log.slice(-4000)}`);
    }
    await new Promise((resume) => setTimeout(resume, 100));
  }
}

// One command through the bridge; resolves with the parsed reply ({ok} or {error}).
export async function invoke(command, args = {}) {
  const response = await fetch(`${base}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  return response.json();
}

// One of the bridge's tray routes (`show_pairing`, `quit`, ...); resolves with the response.
export function tray(item) {
  return fetch(`${base}/tray/${item}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
  });
}

// An agent CLI in `bin` that answers --version with `version` and otherwise runs `body`.
export function fakeAgent(bin, name, version, body = "echo ok") {
  const file = path.join(bin, name);
  fs.writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo ${version}; exit 0; fi\n${body}\n`);
  fs.chmodSync(file, 0o755);
}

// A new temp folder named after `prefix` with home/, run/ and bin/ in it, each 0700.
export function tempRoot(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = { root, home: path.join(root, "home"), run: path.join(root, "run"), bin: path.join(root, "bin") };
  for (const dir of [dirs.home, dirs.run, dirs.bin]) {
    fs.mkdirSync(dir, { mode: 0o700 });
  }
  return dirs;
}

// Starts the binary headless in `dirs` (from tempRoot) with the test bridge on a free port, PATH
// being `pathFirst`, then bin, then the system's. Resolves with the bridge's base url once the
// bridge listens and the core has found the fake OpenCode.
export async function launchApp(dirs, { pathFirst = [] } = {}) {
  app = spawn(process.env.QUILLTAP_BINARY, ["--headless"], {
    env: {
      HOME: dirs.home,
      XDG_RUNTIME_DIR: dirs.run,
      PATH: [...pathFirst, dirs.bin, "/usr/bin", "/bin"].join(":"),
      QUILLTAP_LOG: "info",
      QUILLTAP_TEST_BRIDGE_TOKEN: token,
      QUILLTAP_TEST_BRIDGE_PORT: "0",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  app.stderr.on("data", (chunk) => (log += chunk));
  const port = await until("the bridge", () =>
    /test bridge listening on 127\.0\.0\.1:(\d+)/.exec(log)?.[1],
  );
  base = `http://127.0.0.1:${port}`;
  await until("agent discovery", async () => {
    const status = (await invoke("get_status")).ok;
    return status?.agents?.some((a) => a.id === "opencode" && a.installed);
  });
  return base;
}

// Headless Chromium on a profile under `root`, a 900x670 window in en-US; `options` adds to or
// overrides the context's options (e.g. deviceScaleFactor).
export function launchBrowser(root, options = {}) {
  return chromium.launchPersistentContext(path.join(root, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    locale: "en-US",
    viewport: { width: 900, height: 670 },
    ...options,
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
}

// The context's page, whose uncaught errors and console errors are pushed to `errors`.
export async function watchedPage(context, errors) {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  return page;
}

// Loads the page with the token and waits until the page has taken it out of the address.
export async function openWithToken(page) {
  await page.goto(`${base}/#token=${token}`);
  await until("the token to leave the address bar", () => new URL(page.url()).hash === "", 10_000);
}

// Closes the browser, quits the binary through the tray (killed if it is still there after
// 10 s) and removes `root`.
export async function shutDown(context, root) {
  await context?.close();
  if (app && app.exitCode === null) {
    const exited = new Promise((resume) => app.once("exit", resume));
    await tray("quit").catch(() => undefined);
    const timer = setTimeout(() => app.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  }
  // The browser's helper processes can still be writing their profile for a moment after it
  // closed (ENOTEMPTY): retried, and on a busy machine left behind with a word rather than
  // failing the file's tests for it.
  try {
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 30, retryDelay: 200 });
  } catch (error) {
    console.warn(`left ${root} behind: ${error.message}`);
  }
}
