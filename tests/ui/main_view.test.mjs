// The real page in Debian's Chromium, through the test bridge of the real binary: a temp HOME,
// fake agent CLIs on PATH, and this process's own network namespace (see CMakeLists).
// Environment: QUILLTAP_BINARY (the built binary), QUILLTAP_UI_DIR (ui/, for playwright-core),
// QUILLTAP_UI_SHOTS (folder for the screenshots).
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  fakeAgent,
  invoke,
  launchApp,
  launchBrowser,
  openWithToken,
  shutDown,
  tempRoot,
  token,
  tray,
  watchedPage,
} from "./support.mjs";

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' " +
  "data:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; child-src 'none'; " +
  "worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
const shots = process.env.QUILLTAP_UI_SHOTS;
let root;
let base;
let context;

before(async () => {
  const dirs = tempRoot("quilltap-ui-");
  root = dirs.root;
  fakeAgent(dirs.bin, "opencode", "1.4.2");
  fakeAgent(dirs.bin, "claude", "2.1.0 (Claude Code)");
  base = await launchApp(dirs);
  context = await launchBrowser(root);
});

after(() => shutDown(context, root));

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

  const pageErrors = [];
  const page = await watchedPage(context, pageErrors);

  // The wizard covers the main view until the setup is marked completed.
  await openWithToken(page);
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
  const clicked = await tray("show_pairing");
  assert.equal(clicked.status, 200);
  // "pairing-revealed" came over the page's event stream.
  await page.getByRole("dialog").waitFor({ timeout: 10_000 });
  await page.screenshot({ path: path.join(shots, "pairing-revealed.png") });
});

// Where the shell has no window the page opens in the browser as /#token=<token>&window=none:
// no title strip, so no window buttons and no drag region, and the top bar starts at the top.
test("a page in the browser shows no window buttons", async () => {
  const page = context.pages()[0] ?? (await context.newPage());
  // A new load, not a change of the fragment alone: the page reads its fragment once.
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}&window=none`);
  await page.getByTestId("agent-pill").waitFor();
  assert.equal(new URL(page.url()).hash, "");
  assert.equal(await page.locator("[data-qt-drag-region]").count(), 0);
  for (const name of ["Minimize", "Maximize / Restore", "Close", "最小化", "最大化 / 还原", "关闭"]) {
    assert.equal(await page.getByRole("button", { name, exact: true }).count(), 0, name);
  }
  const top = await page.evaluate(() => document.querySelector("main header")?.getBoundingClientRect().top);
  assert.equal(top, 0);
  await page.screenshot({ path: path.join(shots, "main-in-browser.png") });
});

// The empty log's greeting is taller than the panel at small sizes: it starts at its first line.
test("the empty terminal shows its first lines at every size and in both languages", async () => {
  const pageErrors = [];
  const page = await watchedPage(context, pageErrors);
  // The earlier case left the page open: a fresh load, past the wizard.
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.evaluate(() => localStorage.setItem("quilltap.setup.completed", "1"));
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByTestId("agent-pill").waitFor();
  await page.getByRole("button", { name: /^(Terminal output|终端输出)$/ }).click({ timeout: 10_000 });
  const output = page.getByTestId("terminal-output");
  await output.locator(".terminal-empty .prompt").waitFor({ timeout: 10_000 });
  for (const [width, height] of [
    [1280, 800],
    [768, 600],
  ]) {
    await page.setViewportSize({ width, height });
    for (const lang of ["en", "zh"]) {
      await page.evaluate((mode) => localStorage.setItem("quilltap.langMode", mode), lang);
      await page.goto("about:blank");
      await page.goto(`${base}/#token=${token}`);
      await page.getByTestId("agent-pill").waitFor({ timeout: 10_000 });
      if ((await output.count()) === 0) {
        await page
          .getByRole("button", { name: /^(Terminal output|终端输出)$/ })
          .click({ timeout: 10_000 });
      }
      await output.locator(".terminal-empty .prompt").waitFor({ timeout: 10_000 });
      // Past any scroll the open started.
      await page.waitForTimeout(600);
      const inside = await output.evaluate((el) => {
        const panel = el.getBoundingClientRect();
        const first = el.querySelector(".terminal-empty .prompt").getBoundingClientRect();
        return first.top >= panel.top - 0.5 && first.bottom <= panel.bottom + 0.5;
      });
      assert.ok(inside, `${lang} ${width}x${height}: the terminal's first line is cut off`);
      await page.screenshot({ path: path.join(shots, `terminal-empty-${width}-${lang}.png`) });
    }
  }
  assert.deepEqual(pageErrors, []);
});
