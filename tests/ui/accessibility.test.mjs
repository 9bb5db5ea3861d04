// An axe-core pass over every view of the real page in Debian's Chromium, through the test
// bridge of the real binary: the setup wizard's steps, the chat's states, the pickers and
// popups, the terminal, each settings section, the four agent editors and the provider forms,
// the environment panel. Each view is checked at 1280x800 and 768x600, in English and in
// Chinese; a view fails on any critical or serious hit and on any hit of STRICT_RULES. The
// nodes whose contrast axe cannot decide are written to a11y-undecided.json beside the
// screenshots. Runs in a network namespace of its own with a veth pair, so the binary has a LAN
// address and a pairing url (see CMakeLists).
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/), QUILLTAP_UI_SHOTS.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  launchApp,
  launchBrowser,
  openWithToken,
  shutDown,
  tempRoot,
  until,
  watchedPage,
} from "./support.mjs";
import { SIZES, axe, axeVersion, shot, shotPath, texts, writeAgents } from "./a11y_support.mjs";

let dirs;
let release;
const contexts = [];
const undecided = [];

before(async () => {
  dirs = tempRoot("quilltap-ui-a11y-");
  ({ release } = writeAgents(dirs));
  await launchApp(dirs, { pathFirst: [process.env.QUILLTAP_NODE22_BIN] });
});

after(async () => {
  fs.writeFileSync(
    shotPath("a11y-undecided").replace(/\.png$/, ".json"),
    JSON.stringify({ axe: axeVersion, undecided }, null, 2),
  );
  for (const context of contexts.slice(1)) {
    await context.close();
  }
  await shutDown(contexts[0], dirs.root);
});

// Runs the table in one language: each view opened in turn, checked at both sizes.
async function runViews(lang) {
  const T = texts(lang);
  const profile = path.join(dirs.root, lang);
  fs.mkdirSync(profile, { mode: 0o700 });
  const context = await launchBrowser(profile, { locale: lang === "zh" ? "zh-CN" : "en-US" });
  contexts.push(context);
  const errors = [];
  const page = await watchedPage(context, errors);
  const failures = [];
  const seen = [];

  const check = async (name) => {
    seen.push(name);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      const { failing, undecided: open } = await axe(page);
      const where = `${name} ${lang} ${size.width}x${size.height}`;
      for (const hit of failing) {
        failures.push(`${where}: ${hit.rule} (${hit.impact})\n    ${hit.nodes.join("\n    ")}`);
      }
      for (const node of open) {
        undecided.push({ view: where, ...node });
      }
      await shot(page, `a11y-${name}-${lang}-${size.width}`);
    }
    await page.setViewportSize(SIZES[0]);
  };

  const wizard = page.getByTestId("setup-wizard");
  const atStep = async (step) => {
    await until(`the wizard's ${step} step`, async () => (await wizard.getAttribute("data-step")) === step);
    const again = wizard.getByRole("button", { name: T.swCheckAgain });
    if ((await again.count()) > 0) {
      await until("the check to end", () => again.isEnabled(), 120_000);
    }
  };
  const button = (name, scope = page) => scope.getByRole("button", { name, exact: true });

  // The wizard from empty storage.
  await page.setViewportSize(SIZES[0]);
  await openWithToken(page);
  await atStep("welcome");
  await check("wizard-welcome");
  await button(T.swGetStarted, wizard).click();
  await atStep("check");
  await check("wizard-check");
  await button(T.swContinue, wizard).click();
  await until("the node or agents step", async () =>
    ["node", "agents"].includes(await wizard.getAttribute("data-step")),
  );
  if ((await wizard.getAttribute("data-step")) === "agents") {
    await button(T.swBack, wizard).click();
  }
  await atStep("node");
  await check("wizard-node");
  await button(T.swContinue, wizard).click();
  await atStep("agents");
  await check("wizard-agents");
  await button(T.swContinue, wizard).click();
  await atStep("models");
  await wizard.locator('[data-agent="opencode"]').getByText(T.swModelConfigured).waitFor();
  await check("wizard-models");
  await button(T.swContinue, wizard).click();
  await atStep("done");
  await check("wizard-done");
  await button(T.swStartQuilltap, wizard).click();
  await wizard.waitFor({ state: "detached" });

  // The chat's states.
  const composer = page.locator("main textarea");
  const list = page.getByTestId("message-list");
  await page.getByRole("heading", { name: T["top.newChat"] }).waitFor();
  await check("chat-landing");
  await composer.fill(`hello ${lang}`);
  await composer.press("Enter");
  await list.getByText("Done.", { exact: true }).waitFor();
  await check("chat-reply");
  await composer.fill("slow one");
  await composer.press("Enter");
  await page.locator(".thinking-dot").waitFor();
  await check("chat-thinking");
  fs.writeFileSync(release, "");
  await until("the slow reply", async () => (await list.getByText("Done.", { exact: true }).count()) === 2);
  fs.rmSync(release);
  // The run is over once the send button takes a new text.
  await composer.fill("fail now");
  const send = page.getByRole("button", { name: T["chat.send"], exact: true });
  await until("the run to end", () => send.isEnabled());
  await composer.press("Enter");
  await page.locator('[data-role="error"]').first().waitFor();
  await check("chat-error");

  // The pickers and popups over the chat.
  await page.getByRole("button", { name: T["bar.switchAgent"] }).click();
  await page.getByRole("listbox").waitFor();
  await check("picker-agent");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: T["bar.approval"] }).click();
  await page.getByRole("listbox").waitFor();
  await check("picker-approval");
  await page.keyboard.press("Escape");
  const model = page.getByRole("button", { name: T["bar.pickModel"] });
  if ((await model.count()) > 0) {
    await model.click();
    await page.getByRole("listbox").waitFor();
    await check("picker-model");
    await page.keyboard.press("Escape");
  }
  await page.locator("main button[aria-expanded]:not([aria-haspopup])").first().click();
  await page.getByRole("dialog").getByRole("button", { name: T["wd.home"] }).waitFor();
  await check("workdir-popup");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: T["side.filterTooltip"] }).click();
  await page.getByRole("menu").waitFor();
  await check("folder-filter");
  await page.keyboard.press("Escape");

  // The terminal with the runs' lines, then an agent's empty one.
  await page.getByRole("button", { name: T["bar.terminal"] }).click();
  await page.getByTestId("terminal-output").locator(".output-line").first().waitFor();
  await check("terminal");
  await page.getByRole("button", { name: T["bar.switchAgent"] }).click();
  await page.getByRole("option", { name: "Claude Code" }).click();
  await page.locator(".terminal-empty").waitFor();
  await check("terminal-empty");
  await page.getByRole("button", { name: T["bar.switchAgent"] }).click();
  await page.getByRole("option", { name: "OpenCode" }).click();
  await page.getByRole("button", { name: T["bar.terminal"] }).click();

  // An archived chat: the sidebar's archived section.
  const row = page.getByTestId("conversation-row").filter({ hasText: `hello ${lang}` });
  await row.hover();
  await row.getByRole("button", { name: T["side.archive"] }).click();
  await page.getByTestId("archived-section").waitFor();
  await check("sidebar-archived");

  // The settings dialog, section by section.
  await button(T["side.settings"]).click();
  const dialog = page.getByRole("dialog");
  const section = async (label) => {
    await dialog.getByRole("navigation").getByRole("button", { name: label, exact: true }).click();
    await dialog.getByRole("heading", { name: label }).first().waitFor();
  };
  await check("settings-general");
  await section(T["set.navMachine"]);
  await check("settings-machine");
  await section(T["set.navEnvironment"]);
  await dialog.locator("[data-testid]").first().waitFor();
  await until("the environment panel to settle", async () => (await dialog.locator(".animate-spin").count()) === 0, 120_000);
  await check("settings-environment");
  await section(T["mp.title"]);
  await button(T["mp.add"], dialog).first().click();
  await dialog.getByRole("textbox").first().waitFor();
  await check("provider-form-proxy");
  for (const [id, name, open] of [
    ["claude-code", "Claude Code", T["cl.configure"]],
    ["codex", "Codex", T["oc.add"]],
    ["opencode", "OpenCode", T["oc.add"]],
    ["pi", "Pi", T["oc.add"]],
  ]) {
    await section(T["mp.title"]);
    const tab = dialog.getByRole("tab", { name });
    await tab.click();
    const editor = dialog.getByTestId(`agent-editor-${id}`);
    await editor.waitFor();
    await until(`the ${id} editor to read its file`, async () => (await editor.getByRole("button", { name: open }).count()) > 0);
    await check(`editor-${id}`);
    await editor.getByRole("button", { name: open }).first().click();
    await editor.getByRole("textbox").first().waitFor();
    await check(`editor-${id}-form`);
  }
  await section(T["set.navPairing"]);
  // Shown already when the other language's run revealed it.
  await dialog.getByTestId("pairing-code").or(button(T["set.showCode"], dialog)).first().waitFor();
  if ((await button(T["set.showCode"], dialog).count()) > 0) {
    await button(T["set.showCode"], dialog).click();
  }
  await dialog.getByTestId("pairing-code").waitFor();
  await dialog.getByTestId("qr-code").waitFor();
  await check("settings-pairing");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  assert.deepEqual(failures, [], `views failing axe:\n${failures.join("\n")}`);
  assert.deepEqual(errors, []);
  return seen;
}

test("every view passes axe in English at both sizes", async () => {
  const seen = await runViews("en");
  assert.ok(seen.length >= 28, seen.join());
});

test("every view passes axe in Chinese at both sizes", async () => {
  await runViews("zh");
});
