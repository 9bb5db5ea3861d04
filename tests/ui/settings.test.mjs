// The settings dialog of the real page in Debian's Chromium, through the test bridge of the real
// binary: a temp HOME, fake agent CLIs on PATH, and this process's own network namespace, in
// which a veth pair with a default route gives the binary a LAN address (see CMakeLists).
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/, for playwright-core), QUILLTAP_UI_SHOTS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  bridgeLog,
  fakeAgent,
  invoke,
  launchApp,
  launchBrowser,
  openWithToken,
  shutDown,
  tempRoot,
  token,
  tray,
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

// The names of the events that /events delivers, as they come, until `stop` is called.
function eventNames() {
  const names = [];
  const abort = new AbortController();
  const opened = fetch(`${base}/events?token=${token}`, { signal: abort.signal }).then(
    async (response) => {
      const decoder = new TextDecoder();
      let text = "";
      for await (const chunk of response.body) {
        text += decoder.decode(chunk, { stream: true });
        for (let end = text.indexOf("\n"); end >= 0; end = text.indexOf("\n")) {
          const line = text.slice(0, end).replace(/\r$/, "");
          text = text.slice(end + 1);
          if (line.startsWith("event:")) {
            names.push(line.slice(6).trim());
          }
        }
      }
    },
  );
  opened.catch(() => undefined);
  return { names, stop: () => abort.abort() };
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// Boxes inside the dialog that overflow their parent sideways or stick out of the dialog.
async function dialogFaults() {
  return page.evaluate(() => {
    const faults = [];
    const dialog = document.querySelector('[role="dialog"]');
    if (!dialog) {
      return ["no dialog"];
    }
    const frame = dialog.getBoundingClientRect();
    if (frame.right > innerWidth + 0.5 || frame.bottom > innerHeight + 0.5) {
      faults.push("the dialog is cut off by the window");
    }
    for (const el of dialog.querySelectorAll("*")) {
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || getComputedStyle(el).visibility === "hidden") {
        continue;
      }
      if (rect.right > frame.right + 0.5 || rect.left < frame.left - 0.5) {
        faults.push(`sticks out of the dialog: ${el.tagName} ${el.textContent.slice(0, 40)}`);
      }
      const style = getComputedStyle(el);
      if (
        el.children.length === 0 &&
        el.scrollWidth > el.clientWidth + 1 &&
        style.textOverflow !== "ellipsis" &&
        style.overflowX !== "auto" &&
        el.tagName !== "INPUT" &&
        el.tagName !== "SELECT"
      ) {
        faults.push(`text cut: ${el.textContent.slice(0, 60)}`);
      }
    }
    return faults;
  });
}

before(async () => {
  const dirs = tempRoot("quilltap-ui-settings-");
  ({ root, home } = dirs);
  fakeAgent(dirs.bin, "opencode", "1.4.2");
  fakeAgent(dirs.bin, "claude", "2.1.0 (Claude Code)");
  base = await launchApp(dirs);
  await until("the LAN API", async () => (await invoke("get_status")).ok?.runtimeState === "online");
  context = await launchBrowser(root, { deviceScaleFactor: 2 });
  page = await watchedPage(context, pageErrors);
  // Past the wizard: the setup counts as completed.
  await openWithToken(page);
  await page.evaluate(() => localStorage.setItem("quilltap.setup.completed", "1"));
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("button", { name: "Settings & Pairing" }).click();
  await page.getByRole("dialog", { name: "General" }).waitFor();
});

after(() => shutDown(context, root));

async function openSection(name) {
  await page.getByRole("navigation").getByRole("button", { name, exact: true }).click();
  await page.getByRole("dialog", { name }).waitFor();
}

test("the general and machine sections show the language rows and the real status", async () => {
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-general-en");
  await openSection("Machine");
  const status = (await invoke("get_status")).ok;
  const card = page.getByRole("dialog");
  await card.getByText(status.deviceId).waitFor();
  // The wire value stays "windows"; the user reads the core's own system.
  assert.equal(status.platform, "windows");
  await card.getByText(`Linux · v${status.version}`).waitFor();
  await card.getByText("Online", { exact: true }).waitFor();
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-machine-en");
});

test('"Show pairing code" renders a QR code whose decoding is the pairing url', async () => {
  await openSection("Pairing");
  await page.getByRole("button", { name: "Show pairing code" }).click();
  const qr = page.getByTestId("qr-code");
  await qr.waitFor();
  const info = (await invoke("get_pairing_info")).ok;
  assert.ok(info.url, "the core has a pairing url");
  assert.equal(await page.getByTestId("pairing-code").textContent(), info.code);
  assert.equal(await page.getByTestId("pairing-url").textContent(), info.url);
  assert.match(info.url, new RegExp(info.code));
  // The white box around the symbol is its quiet zone.
  const file = path.join(shots, "pairing-qr.png");
  await qr.locator("..").screenshot({ path: file });
  const decoded = execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" });
  assert.equal(decoded.replace(/\n$/, ""), info.url);
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-pairing-en");
});

test("the environment panel shows the real node and npm status", async () => {
  await openSection("Environment");
  const node = execFileSync("/usr/bin/node", ["--version"], { encoding: "utf8" }).trim();
  const npm = execFileSync("/usr/bin/npm", ["--version"], { encoding: "utf8" }).trim();
  const nodeRow = page.getByTestId("env-node");
  await until("the environment check", async () =>
    (await nodeRow.textContent()).includes(node.replace(/^v/, "")),
  );
  const major = Number(node.replace(/^v/, "").split(".")[0]);
  assert.match(await nodeRow.textContent(), major >= 22 ? /compatible/ : /outdated/);
  assert.equal((await page.getByTestId("env-npm").textContent()).trim(), npm);
  // The fake opencode on PATH is found, with its version.
  await page.getByTestId("env-agent-opencode").getByText("1.4.2").waitFor();
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-environment-en");
});

test("a provider saved in the form lands in model_providers.json, masked in the snapshot", async () => {
  await openSection("Model Providers");
  const dialog = page.getByRole("dialog");
  await dialog
    .getByTestId("proxy-card")
    .getByText("http://127.0.0.1:15721")
    .waitFor({ timeout: 60_000 })
    .catch(async (error) => {
      throw new Error(`${error.message}\n${await dialog.textContent()}\n${bridgeLog().slice(-3000)}`);
    });
  await dialog.getByRole("button", { name: "Add provider" }).click();
  const form = dialog.getByTestId("provider-form");
  await form.getByRole("combobox").first().selectOption("kimi");
  assert.equal(await form.getByPlaceholder("e.g. Kimi / DeepSeek").inputValue(), "Kimi (月之暗面)");
  await form.getByRole("button", { name: "Advanced" }).click();
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-provider-form-en");

  // A refused save keeps the form and what was typed, with the store's text.
  await form.getByPlaceholder("e.g. Kimi / DeepSeek").fill("Loopback");
  await form.getByPlaceholder("e.g. https://api.example.com").fill("ftp://127.0.0.1:9");
  await form.getByPlaceholder("Provider secret (stored locally only)").fill("sk-test-0123456789abcd");
  await form.getByRole("button", { name: "Save" }).click();
  await form.getByText("base_url must start with http:// or https://").waitFor();
  assert.equal(await form.getByPlaceholder("e.g. Kimi / DeepSeek").inputValue(), "Loopback");
  await shot("settings-provider-refused-en");

  await form.getByPlaceholder("e.g. https://api.example.com").fill("http://127.0.0.1:9/");
  await form.getByRole("button", { name: "Save" }).click();
  await form.waitFor({ state: "detached" });

  const file = path.join(home, ".quilltap", "model_providers.json");
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const stored = JSON.parse(fs.readFileSync(file, "utf8"));
  const text = JSON.stringify(stored);
  assert.ok(text.includes("Loopback") && text.includes("sk-test-0123456789abcd"), text);
  const snapshot = (await invoke("get_model_providers")).ok;
  const saved = snapshot.providers.find((p) => p.name === "Loopback");
  assert.ok(saved, JSON.stringify(snapshot));
  assert.equal(saved.baseUrl, "http://127.0.0.1:9");
  assert.equal(saved.apiKeyMasked, "sk-••••••••abcd");
  assert.equal(saved.hasKey, true);
  assert.equal(saved.model, "kimi-k3");
  assert.ok(!JSON.stringify(snapshot).includes("sk-test-0123456789abcd"));
  assert.deepEqual(await dialogFaults(), []);
  await shot("settings-models-en");
});

// The core emits "model-provider-switched" when the proxy fails over to another provider (a
// manual switch answers with the snapshot alone); the page has no listener for it.
test('a provider chosen with switch_model_provider that fails over makes /events deliver "model-provider-switched"', async () => {
  const upstream = http.createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(200, { "content-type": "application/json" });
      response.end('{"id":"msg_1","type":"message","role":"assistant","content":[]}');
    });
  });
  await new Promise((resume) => upstream.listen(0, "127.0.0.1", resume));
  const events = eventNames();
  try {
    const up = (
      await invoke("save_model_provider", {
        provider: {
          id: "",
          name: "Up",
          baseUrl: `http://127.0.0.1:${upstream.address().port}`,
          apiKey: "sk-up-0123456789abcd",
          hasKey: false,
          apiFormat: "anthropic",
          authStyle: "auto",
          isFullUrl: false,
          model: null,
          notes: null,
          createdAtMs: 0,
          sortIndex: 0,
          agentId: "",
        },
      })
    ).ok;
    const down = up.providers.find((p) => p.name === "Loopback");
    const target = up.providers.find((p) => p.name === "Up");
    assert.ok(down && target, JSON.stringify(up));
    // The provider on the closed port becomes the current one.
    const switched = await invoke("switch_model_provider", { id: down.id, agentId: null });
    assert.equal(switched.ok?.currentId, down.id, JSON.stringify(switched));
    assert.equal((await invoke("set_model_failover", { enabled: true })).ok?.failoverEnabled, true);
    const proxy = (await invoke("set_model_proxy", { enabled: true, port: 15721 })).ok;
    assert.equal(proxy?.proxyRunning, true, JSON.stringify(proxy));
    // The stream is open once events arrive; a tray refresh sends one.
    await until("the event stream", async () => {
      await tray("refresh_agents");
      return events.names.includes("refresh-agents");
    });
    const answer = await fetch("http://127.0.0.1:15721/claude/v1/messages", {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": "placeholder" },
      body: JSON.stringify({ model: "m", max_tokens: 1, messages: [{ role: "user", content: "hi" }] }),
    });
    assert.equal(answer.status, 200, await answer.text());
    await until("model-provider-switched", () => events.names.includes("model-provider-switched"));
    // The request came in under Claude Code's prefix: the provider that answered becomes that
    // agent's current one; the global choice stays.
    const after = (await invoke("get_model_providers")).ok;
    assert.equal(after.currentByAgent["claude-code"], target.id, JSON.stringify(after));
    assert.equal(after.currentId, down.id, JSON.stringify(after));
  } finally {
    events.stop();
    upstream.close();
  }
});

test("the dialog reads right in Chinese", async () => {
  await openSection("General");
  await page.getByRole("button", { name: "中文" }).click();
  for (const [section, name] of [
    ["通用", "settings-general-zh"],
    ["本机信息", "settings-machine-zh"],
    ["环境与 CLI", "settings-environment-zh"],
    ["模型配置", "settings-models-zh"],
    ["配对", "settings-pairing-zh"],
  ]) {
    await openSection(section);
    assert.deepEqual(await dialogFaults(), [], section);
    await shot(name);
  }
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  assert.deepEqual(pageErrors, []);
});
