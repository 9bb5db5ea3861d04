// The setup wizard and the four agent provider editors of the real page in Debian's Chromium,
// through the test bridge of the real binary: a temp HOME, fake agent CLIs on PATH behind the
// pinned Node 22, and this process's own network namespace, in which a veth pair with a default
// route gives the binary a LAN address, so the pairing url exists (see CMakeLists).
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/, for playwright-core), QUILLTAP_UI_SHOTS,
// QUILLTAP_NODE22_BIN (the folder of the pinned Node 22).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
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
  until,
  watchedPage,
} from "./support.mjs";

const shots = process.env.QUILLTAP_UI_SHOTS;
let root;
let home;
let base;
let context;
let page;
const pageErrors = [];

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));

async function shot(name) {
  await page.screenshot({
    path: path.join(shots, `${name}.png`),
    fullPage: true,
    animations: "disabled",
  });
}

// Boxes under `selector` that stick out of the window sideways or cut their text.
async function layoutFaults(selector) {
  return page.evaluate((scope) => {
    const faults = [];
    const top = document.querySelector(scope);
    if (!top) {
      return [`nothing matches ${scope}`];
    }
    if (document.documentElement.scrollWidth > innerWidth) {
      faults.push("the page is wider than the window");
    }
    for (const el of top.querySelectorAll("*")) {
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || getComputedStyle(el).visibility === "hidden") {
        continue;
      }
      if (rect.right > innerWidth + 0.5 || rect.left < -0.5) {
        faults.push(`sticks out of the window: ${el.tagName} ${el.textContent.slice(0, 40)}`);
      }
      const style = getComputedStyle(el);
      if (
        el.children.length === 0 &&
        el.scrollWidth > el.clientWidth + 1 &&
        style.textOverflow !== "ellipsis" &&
        style.overflowX !== "auto" &&
        !["INPUT", "SELECT", "svg", "path"].includes(el.tagName)
      ) {
        faults.push(`text cut: ${el.textContent.slice(0, 60)}`);
      }
    }
    return faults;
  }, selector);
}

const CODEX_CONFIG = `# my codex settings
model = "gpt-5"  # the model I like

[projects."/work"]
trust_level = "trusted" # keep this
`;

before(async () => {
  const dirs = tempRoot("quilltap-ui-editors-");
  ({ root, home } = dirs);
  fakeAgent(dirs.bin, "opencode", "1.4.2");
  fakeAgent(dirs.bin, "claude", "2.1.0 (Claude Code)");
  // OpenCode has a model of its own, so the wizard's models step can continue at once.
  writeFile(
    path.join(home, ".config", "opencode", "opencode.json"),
    JSON.stringify({
      $schema: "https://opencode.ai/config.json",
      provider: {
        local: {
          npm: "@ai-sdk/openai-compatible",
          name: "Local",
          options: { baseURL: "http://127.0.0.1:9/v1" },
          models: { "local-model": { name: "Local Model" } },
        },
      },
    }),
  );
  writeFile(path.join(home, ".codex", "config.toml"), CODEX_CONFIG);
  // The pinned Node 22 first, so the environment check finds a compatible Node.
  base = await launchApp(dirs, { pathFirst: [process.env.QUILLTAP_NODE22_BIN] });
  context = await launchBrowser(root);
  page = await watchedPage(context, pageErrors);
});

after(() => shutDown(context, root));

const wizard = () => page.getByTestId("setup-wizard");

async function atStep(step) {
  await until(`the wizard's ${step} step`, async () => {
    return (await wizard().getAttribute("data-step")) === step;
  });
  // No check runs: every Check Again is enabled again.
  const again = wizard().getByRole("button", { name: "Check Again" });
  if ((await again.count()) > 0) {
    // The check runs node and npm and probes every agent: slow on a loaded machine.
    await until("the check to end", () => again.isEnabled(), 120_000);
  }
}

test("the wizard runs from empty storage to finish", async () => {
  await openWithToken(page);
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  await wizard().getByRole("heading", { name: "Welcome to QuillTap" }).waitFor();
  await atStep("welcome");
  await shot("wizard-1-welcome");

  await wizard().getByRole("button", { name: "Get Started" }).click();
  await atStep("check");
  const row = (label) => wizard().locator(`[data-row="${label}"]`);
  await until("the check rows", async () => {
    const node = await row("swRowNode").textContent();
    const service = await row("swRowQuilltap").textContent();
    return /v22\./.test(node) && node.includes("Ready") && service.includes("Ready");
  });
  assert.match(await row("swRowAgents").textContent(), /2 of \d+ installed/);
  // The core's own system, told by its folder roots (the wire value stays "windows").
  assert.match(await row("swRowOS").textContent(), /Linux/);
  assert.doesNotMatch(await row("swRowOS").textContent(), /Windows/);
  assert.deepEqual(await layoutFaults('[data-testid="setup-wizard"]'), []);
  await shot("wizard-2-check");

  // Node is usable: Continue skips the Node step, and Back on the agents step leads to it.
  await wizard().getByRole("button", { name: "Continue" }).click();
  await atStep("agents");
  await wizard().getByRole("button", { name: "Back" }).click();
  await atStep("node");
  await wizard()
    .getByText(/Node\.js v22\./)
    .waitFor();
  // The NVM for Windows guide is for a core on Windows only.
  assert.equal(await wizard().getByRole("button", { name: "Open NVM Guide" }).count(), 0);
  await wizard().getByRole("button", { name: "Open Node.js Website" }).waitFor();
  assert.deepEqual(await layoutFaults('[data-testid="setup-wizard"]'), []);
  await shot("wizard-3-node");

  await wizard().getByRole("button", { name: "Continue" }).click();
  await atStep("agents");
  const codex = wizard().locator('[data-agent="codex"]');
  await codex.getByText("Not installed").waitFor();
  assert.notEqual((await codex.locator("code").textContent()).trim(), "—");
  await wizard().locator('[data-agent="opencode"]').getByText("v1.4.2").waitFor();
  assert.deepEqual(await layoutFaults('[data-testid="setup-wizard"]'), []);
  await shot("wizard-4-agents");

  await wizard().getByRole("button", { name: "Continue" }).click();
  await atStep("models");
  await wizard().locator('[data-agent="opencode"]').getByText("Model ready").waitFor();
  const claude = wizard().locator('[data-agent="claude-code"]');
  await claude.getByText("No model yet").waitFor();
  assert.deepEqual(await layoutFaults('[data-testid="setup-wizard"]'), []);
  await shot("wizard-5-models");

  // Configure opens the settings on the models section at Claude Code's tab, above the wizard;
  // a provider saved there gives Claude Code a model once the dialog closes.
  await claude.getByRole("button", { name: "Configure" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("quilltap.modelTab")), "claude-code");
  const dialog = page.getByRole("dialog");
  const section = dialog.getByTestId("agent-editor-claude-code");
  await section.getByRole("button", { name: "Configure provider" }).click();
  await section.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/anthropic");
  await section.getByRole("textbox", { name: "Sonnet model" }).fill("glm-4.6");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByText("sonnet: glm-4.6").waitFor();
  await shot("wizard-5b-models-settings");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await atStep("models");
  await claude.getByText("Model ready").waitFor();

  await wizard().getByRole("button", { name: "Continue" }).click();
  await atStep("done");
  await wizard().getByRole("heading", { name: "Your computer is ready." }).waitFor();
  const qr = wizard().getByTestId("qr-code");
  await qr.waitFor();
  // The step reveals a code itself: the code line names it and the QR carries it.
  const code = wizard().getByText(/^Or enter pairing code: \d{6}$/);
  await code.waitFor();
  const info = (await invoke("get_pairing_info")).ok;
  assert.match(info.code ?? "", /^\d{6}$/);
  assert.equal(await code.textContent(), `Or enter pairing code: ${info.code}`);
  await wizard().getByText(`http://${info.host}:${info.port}`).waitFor();
  const qrFile = path.join(shots, "wizard-done-qr.png");
  await qr.locator("..").screenshot({ path: qrFile });
  const decoded = execFileSync("zbarimg", ["--quiet", "--raw", qrFile], { encoding: "utf8" });
  assert.equal(decoded.replace(/\n$/, ""), info.url);
  assert.ok(info.url.includes(info.code), "the pairing url holds the code");
  assert.deepEqual(await layoutFaults('[data-testid="setup-wizard"]'), []);
  await shot("wizard-6-done");

  await wizard().getByRole("button", { name: "Start QuillTap" }).click();
  await wizard().waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("quilltap.setup.completed")), "1");
  assert.equal(await page.evaluate(() => localStorage.getItem("quilltap.setup.skipped")), null);
  const snapshot = JSON.parse(
    await page.evaluate(() => localStorage.getItem("quilltap.setup.snapshot")),
  );
  assert.match(snapshot.nodeVersion, /^22\./);
  assert.deepEqual(snapshot.installedAgents.sort(), ["claude-code", "opencode"]);
  await page.getByRole("button", { name: "Switch agent" }).waitFor();
  await shot("wizard-7-main");
});

async function openTab(agentId) {
  const dialog = page.getByRole("dialog");
  const agents = (await invoke("get_agents")).ok;
  const name = agents.find((a) => a.id === agentId).name;
  await dialog.getByRole("tab", { name, exact: true }).click();
  const section = dialog.getByTestId(`agent-editor-${agentId}`);
  await section.waitFor();
  return section;
}

test("saving in each editor writes the agent's own file", async () => {
  // Past the wizard whatever the case before it left.
  await page.goto(`${base}/#token=${token}`);
  await page.evaluate(() => localStorage.setItem("quilltap.setup.completed", "1"));
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("button", { name: "Settings & Pairing" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("navigation").getByRole("button", { name: "Model Providers" }).click();

  // Codex: a new provider in config.toml, the file's comments and other tables kept.
  let section = await openTab("codex");
  await section.getByRole("button", { name: "Add provider" }).click();
  await section.getByRole("textbox", { name: "Name", exact: true }).fill("Kimi (Moonshot)");
  assert.equal(
    await section.getByRole("textbox", { name: "Provider key" }).inputValue(),
    "kimi-moonshot",
  );
  await section.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/v1");
  await section.getByLabel("API Key").fill("sk-codex-0123456789abcd");
  await section.getByRole("textbox", { name: "Default model (optional)" }).fill("kimi-k2");
  assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
  await shot("editor-codex-form");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByText("Active", { exact: true }).waitFor();
  const toml = fs.readFileSync(path.join(home, ".codex", "config.toml"), "utf8");
  for (const kept of [
    "# my codex settings",
    'trust_level = "trusted" # keep this',
    "# the model I like",
  ]) {
    assert.ok(toml.includes(kept), `${kept} is kept in\n${toml}`);
  }
  assert.match(toml, /\[model_providers\.kimi-moonshot\]/);
  assert.match(toml, /model_provider = "kimi-moonshot"/);
  assert.match(toml, /model = "kimi-k2"/);
  assert.match(toml, /experimental_bearer_token = "sk-codex-0123456789abcd"/);
  // The list shows the key masked only.
  assert.equal(await section.getByText("sk-codex-0123456789abcd").count(), 0);
  assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
  await shot("editor-codex-list");

  // Re-saving with the masked key the view showed keeps the stored key.
  await section.getByRole("button", { name: "Edit" }).click();
  assert.match(await section.getByLabel("API Key").inputValue(), /•/);
  await section.getByRole("textbox", { name: "Default model (optional)" }).fill("kimi-k2.5");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByRole("button", { name: "Add provider" }).waitFor();
  const toml2 = fs.readFileSync(path.join(home, ".codex", "config.toml"), "utf8");
  assert.match(toml2, /experimental_bearer_token = "sk-codex-0123456789abcd"/);
  assert.match(toml2, /model = "kimi-k2.5"/);
  assert.ok(toml2.includes("# my codex settings"));

  // Claude Code: the env block of settings.json (saved during the wizard; edited here).
  section = await openTab("claude-code");
  // Edit after the wizard's case configured it, Configure without it.
  const open = section.getByRole("button", { name: /^(Edit|Configure provider)$/ });
  await open.waitFor();
  await open.click();
  await section.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/anthropic");
  await section.getByLabel("API Key").fill("sk-claude-0123456789abcd");
  await section.getByRole("textbox", { name: "Opus model" }).fill("glm-4.6-plus");
  await shot("editor-claude-form");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByText("opus: glm-4.6-plus").waitFor();
  const claude = readJson(path.join(home, ".claude", "settings.json"));
  assert.equal(claude.env.ANTHROPIC_BASE_URL, "http://127.0.0.1:9/anthropic");
  assert.equal(claude.env.ANTHROPIC_DEFAULT_OPUS_MODEL, "glm-4.6-plus");
  assert.ok(JSON.stringify(claude.env).includes("sk-claude-0123456789abcd"));
  await section.getByText("Key set").waitFor();
  assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
  await shot("editor-claude-card");

  // OpenCode: a second provider beside the one the file had.
  section = await openTab("opencode");
  await section.getByText("Local", { exact: true }).waitFor();
  await section.getByRole("button", { name: "Add provider" }).click();
  await section.getByRole("textbox", { name: "Name", exact: true }).fill("DeepSeek V3");
  await section.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/v1");
  await section.getByRole("textbox", { name: "Models 1 id" }).fill("deepseek-chat");
  await section.getByRole("button", { name: "Add model" }).click();
  await section.getByRole("textbox", { name: "Models 2 id" }).fill("deepseek-reasoner");
  await section.getByRole("textbox", { name: "Models 2 name" }).fill("Reasoner");
  await shot("editor-opencode-form");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByText("2 model(s)").waitFor();
  const opencode = readJson(path.join(home, ".config", "opencode", "opencode.json"));
  assert.deepEqual(Object.keys(opencode.provider).sort(), ["deepseek-v3", "local"]);
  assert.equal(opencode.provider["deepseek-v3"].options.baseURL, "http://127.0.0.1:9/v1");
  assert.deepEqual(Object.keys(opencode.provider["deepseek-v3"].models).sort(), [
    "deepseek-chat",
    "deepseek-reasoner",
  ]);
  assert.equal(opencode.$schema, "https://opencode.ai/config.json");
  assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
  await shot("editor-opencode-list");

  // Pi: models.json, then Set default writes settings.json.
  section = await openTab("pi");
  await section.getByRole("button", { name: "Add provider" }).click();
  await section.getByRole("textbox", { name: "Provider key" }).fill("gateway");
  await section.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/v1");
  await section.getByRole("combobox", { name: "API" }).selectOption("openai-completions");
  await section.getByRole("textbox", { name: "Models 1 id" }).fill(" gw-large ");
  await shot("editor-pi-form");
  await section.getByRole("button", { name: "Save" }).click();
  await section.getByRole("button", { name: "Set default" }).click();
  await section.getByText("gateway / gw-large").waitFor();
  const models = readJson(path.join(home, ".pi", "agent", "models.json"));
  assert.equal(models.providers.gateway.baseUrl, "http://127.0.0.1:9/v1");
  assert.equal(models.providers.gateway.api, "openai-completions");
  assert.deepEqual(
    models.providers.gateway.models.map((m) => m.id),
    ["gw-large"],
  );
  const settings = readJson(path.join(home, ".pi", "agent", "settings.json"));
  assert.deepEqual([settings.defaultProvider, settings.defaultModel], ["gateway", "gw-large"]);
  assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
  await shot("editor-pi-list");

  // The two-click delete, in Chinese.
  await dialog.getByRole("navigation").getByRole("button", { name: "General" }).click();
  await dialog.getByRole("button", { name: "中文" }).click();
  await dialog.getByRole("navigation").getByRole("button", { name: "模型配置" }).click();
  section = await openTab("pi");
  await section.getByRole("button", { name: "删除" }).click();
  await section.getByText("再次点击确认删除").waitFor();
  await shot("editor-pi-delete-zh");
  await section.getByRole("button", { name: "再次点击确认删除" }).click();
  await section.getByText("还没有配置厂商").waitFor();
  assert.deepEqual(readJson(path.join(home, ".pi", "agent", "models.json")).providers, {});

  // At the smallest window the armed delete button leaves the Codex row's name whole, in both
  // languages.
  await page.setViewportSize({ width: 768, height: 600 });
  for (const [lang, models, del, confirm] of [
    ["zh", "模型配置", "删除", "再次点击确认删除"],
    ["en", "Model Providers", "Delete", "Click again to confirm"],
  ]) {
    if (lang === "en") {
      await dialog.getByRole("navigation").getByRole("button", { name: "通用" }).click();
      await dialog.getByRole("button", { name: "English" }).click();
    }
    await dialog.getByRole("navigation").getByRole("button", { name: models }).click();
    section = await openTab("codex");
    await section.getByRole("button", { name: del }).first().click();
    await section.getByRole("button", { name: confirm }).waitFor();
    const name = section.getByText("Kimi (Moonshot)", { exact: true });
    assert.equal(
      await name.evaluate((el) => el.scrollWidth <= el.clientWidth + 1),
      true,
      `${lang}: the name is cut`,
    );
    await shot(`editor-codex-armed-768-${lang}`);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: lang === "zh" ? "设置与配对" : "Settings & Pairing" }).click();
  }
  await page.setViewportSize({ width: 900, height: 670 });
  assert.deepEqual(pageErrors, []);
});

// One line of text: a box whose height holds a second line has wrapped.
const oneLine = (locator) =>
  locator.evaluate((el) => el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).lineHeight));

test("the models panel: saved proxy providers, whole rows, the models fold after a save", async () => {
  // A fresh load: the earlier case left the settings open.
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  const dialog = page.getByRole("dialog");
  await page.getByRole("button", { name: "Settings & Pairing" }).click();
  await dialog.getByRole("navigation").getByRole("button", { name: "Model Providers" }).click();

  // A provider added under General is listed there, can be edited (the key kept) and deleted.
  await dialog.getByRole("tab", { name: "General", exact: true }).click();
  await dialog.getByRole("button", { name: "Add provider" }).click();
  const form = dialog.getByTestId("provider-form");
  await form.getByRole("textbox", { name: "Name" }).fill("Local gateway");
  await form.getByRole("textbox", { name: "Base URL" }).fill("http://127.0.0.1:9/v1");
  await form.getByLabel("API Key").fill("sk-proxy-0123456789abcd");
  await form.getByLabel("API format").selectOption("openai_chat");
  await form.getByRole("textbox", { name: "Default model (optional)" }).fill("gw-large");
  await form.getByRole("button", { name: "Save" }).click();
  const row = dialog.getByTestId("saved-provider");
  await row.waitFor();
  assert.equal(
    await row.textContent(),
    "Local gatewayOpenAI Chat CompletionsKey set127.0.0.1:9/v1gw-large",
  );
  await shot("models-saved-provider");
  await row.getByRole("button", { name: "Edit" }).click();
  await form.getByRole("textbox", { name: "Default model (optional)" }).fill("gw-small");
  await form.getByRole("button", { name: "Save" }).click();
  await row.getByText("gw-small").waitFor();
  const stored = (await invoke("get_model_providers")).ok.providers;
  assert.equal(stored.length, 1);
  assert.equal(stored[0].model, "gw-small");
  assert.equal(stored[0].hasKey, true);

  // The fold follows an editor's save at once.
  await dialog.getByRole("button", { name: "Agent models" }).click();
  const codexModels = dialog.getByRole("button", { name: /^Codex/ }).last();
  let section = await openTab("codex");
  await section.getByRole("button", { name: "Edit" }).first().click();
  await section.getByRole("textbox", { name: "Default model (optional)" }).fill("kimi-k3");
  await section.getByRole("button", { name: "Save" }).click();
  await until("the models fold to show Codex's new model", async () =>
    (await codexModels.textContent()).includes("kimi-k3"),
  );

  // Key badges and rows keep to one line at both sizes in both languages.
  for (const [width, height] of [
    [1280, 800],
    [768, 600],
  ]) {
    await page.setViewportSize({ width, height });
    for (const [lang, keySet, noKey] of [
      ["en", "Key set", "No key"],
      ["zh", "已配 Key", "未配 Key"],
    ]) {
      await dialog.getByRole("navigation").getByRole("button", { name: /^(General|通用)$/ }).click();
      await dialog.getByRole("button", { name: lang === "zh" ? /^中文/ : /^English/ }).click();
      await dialog
        .getByRole("navigation")
        .getByRole("button", { name: lang === "zh" ? "模型配置" : "Model Providers" })
        .click();
      for (const agentId of ["opencode", "codex"]) {
        section = await openTab(agentId);
        const badges = section.getByText(new RegExp(`^(${keySet}|${noKey})$`));
        await badges.first().waitFor();
        for (const badge of await badges.all()) {
          assert.ok(await oneLine(badge), `${lang} ${width}: the key badge of ${agentId} wraps`);
        }
      }
      await dialog.getByRole("tab", { name: lang === "zh" ? "通用" : "General", exact: true }).click();
      assert.ok(await oneLine(row.getByText(keySet)), `${lang} ${width}: the saved row's badge wraps`);
      assert.deepEqual(await layoutFaults('[role="dialog"]'), []);
      await shot(`models-rows-${width}-${lang}`);
    }
  }

  await dialog.getByRole("navigation").getByRole("button", { name: "通用" }).click();
  await dialog.getByRole("button", { name: /^English/ }).click();
  await dialog.getByRole("navigation").getByRole("button", { name: "Model Providers" }).click();
  await dialog.getByRole("tab", { name: "General", exact: true }).click();
  await row.getByRole("button", { name: "Delete" }).click();
  await row.getByRole("button", { name: "Click again to confirm" }).click();
  await row.waitFor({ state: "detached" });
  assert.deepEqual((await invoke("get_model_providers")).ok.providers, []);
  await page.setViewportSize({ width: 900, height: 670 });
  assert.deepEqual(pageErrors, []);
});
