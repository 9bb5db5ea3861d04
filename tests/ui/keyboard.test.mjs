// The real page in Debian's Chromium driven by the keyboard alone, through the test bridge of
// the real binary: the wizard finished, a prompt sent, chats switched, the settings opened and
// closed, pairing from the settings (the code the wizard showed, copied), agent, approval mode and model changed with
// the pickers, a long reply and the terminal scrolled. Along the way: Tab stays inside the top
// modal surface and focus comes back to what opened it, every Tab stop of the main view draws
// the ring and a pointer press draws none. Runs in a network namespace of its own with a veth
// pair, so the binary has a LAN address and a pairing url (see CMakeLists).
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/), QUILLTAP_UI_SHOTS.
import assert from "node:assert/strict";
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
import { shot, texts, writeAgents } from "./a11y_support.mjs";

const T = texts("en");
let dirs;
let base;
let context;
let page;
const pageErrors = [];

before(async () => {
  dirs = tempRoot("quilltap-ui-keys-");
  writeAgents(dirs);
  base = await launchApp(dirs, { pathFirst: [process.env.QUILLTAP_NODE22_BIN] });
  context = await launchBrowser(dirs.root, { viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  page = await watchedPage(context, pageErrors);
});

after(() => shutDown(context, dirs.root));

// What has focus: its tag, accessible name as the page gives it (label, else text), the
// surface it sits in, and whether it draws the ring.
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) {
      return { tag: "BODY", name: "", surface: null, ring: false };
    }
    const shadow = getComputedStyle(el).boxShadow;
    const shown = el.cloneNode(true);
    shown.querySelectorAll("[aria-hidden]").forEach((hidden) => hidden.remove());
    return {
      tag: el.tagName,
      name: (el.getAttribute("aria-label") ?? el.getAttribute("placeholder") ?? shown.textContent ?? "").trim(),
      surface: el.closest("[role=dialog]")
        ? "dialog"
        : el.closest("[data-testid=setup-wizard]")
          ? "wizard"
          : "main",
      // 1 px, or 2 px set off by 1 px.
      ring: /rgb\(148, 93, 56\) 0px 0px 0px [13]px/.test(shadow),
      region: el.getAttribute("role") === "region",
      testid: el.getAttribute("data-testid"),
    };
  });

// Presses Tab (Shift+Tab with `back`) until the focused element's name matches `name`; fails
// after `limit` presses. Resolves with every stop passed on the way.
async function tabTo(name, { back = false, limit = 60 } = {}) {
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const now = await focused();
    stops.push(now);
    const hit =
      typeof name === "function"
        ? name(now)
        : typeof name === "string"
          ? now.name === name
          : name.test(now.name);
    if (hit) {
      return stops;
    }
  }
  throw new Error(`no Tab stop named ${name}: ${stops.map((s) => s.name).join(" | ")}`);
}

const wizard = () => page.getByTestId("setup-wizard");
async function atStep(step) {
  await until(`the wizard's ${step} step`, async () => (await wizard().getAttribute("data-step")) === step);
  const again = wizard().getByRole("button", { name: T.swCheckAgain });
  if ((await again.count()) > 0) {
    await until("the check to end", () => again.isEnabled(), 120_000);
  }
}

test("the wizard is finished with the keyboard, Tab never leaving it", async () => {
  await openWithToken(page);
  await atStep("welcome");
  // Focus is in the wizard from the start.
  assert.equal((await focused()).surface, "wizard");
  // A full round of Tab stops stays inside the wizard (both ways).
  for (const back of [false, true]) {
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(back ? "Shift+Tab" : "Tab");
      const now = await focused();
      assert.equal(now.surface, "wizard", `Tab reached ${now.tag} ${now.name}`);
    }
  }
  assert.equal(await page.locator("main").evaluate((m) => m.closest("[inert]") !== null), true);
  await shot(page, "keys-wizard-welcome");
  await tabTo(T.swGetStarted);
  await page.keyboard.press("Enter");
  await atStep("check");
  // The step's buttons replaced the one pressed; focus stays in the wizard.
  assert.equal((await focused()).surface, "wizard");
  await tabTo(T.swContinue);
  await page.keyboard.press("Enter");
  await until("the node or agents step", async () =>
    ["node", "agents"].includes(await wizard().getAttribute("data-step")),
  );
  if ((await wizard().getAttribute("data-step")) === "node") {
    await tabTo(T.swContinue);
    await page.keyboard.press("Enter");
  }
  await atStep("agents");
  await tabTo(T.swContinue);
  await page.keyboard.press("Enter");
  await atStep("models");
  await wizard().locator('[data-agent="opencode"]').getByText(T.swModelConfigured).waitFor();
  await tabTo(T.swContinue);
  await page.keyboard.press("Enter");
  await atStep("done");
  const start = await tabTo(T.swStartQuilltap);
  assert.ok(start.at(-1).ring, "Start QuillTap draws the ring");
  await shot(page, "keys-wizard-done-focus");
  await page.keyboard.press("Enter");
  await wizard().waitFor({ state: "detached" });
  // Nothing opened the wizard: focus goes to the composer's text box.
  assert.equal((await focused()).tag, "TEXTAREA");
  assert.deepEqual(pageErrors, []);
});

test("a prompt is sent and chats are switched from the keyboard", async () => {
  await page.keyboard.type("first chat");
  await page.keyboard.press("Enter");
  const list = page.getByTestId("message-list");
  await list.getByText("Done.", { exact: true }).waitFor();
  await page.getByRole("heading", { name: "first chat" }).waitFor();
  // New Chat, then a second prompt.
  await tabTo(T["side.newChat"], { back: true });
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: T["top.newChat"] }).waitFor();
  await tabTo(/^Message OpenCode/);
  await page.keyboard.type("second chat");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "second chat" }).waitFor();
  await list.getByText("Done.", { exact: true }).waitFor();
  // The sidebar row is named by its content: title, agent, count and time.
  const stops = await tabTo(/^first chat/, { back: true });
  const row = stops.at(-1);
  assert.ok(row.ring, "the row draws the ring");
  assert.match(row.name, /^first chat\s*OpenCode · 2 msgs ·/);
  await shot(page, "keys-row-focus");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "first chat" }).waitFor();
  await list.getByText("first chat", { exact: true }).waitFor();
});

test("every Tab stop of the main view draws the ring; a pointer press draws none", async () => {
  await tabTo(/^Message OpenCode/);
  // One round, back to the text box.
  const seen = new Map();
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const now = await focused();
    if (now.tag === "TEXTAREA") {
      break;
    }
    seen.set(`${i} ${now.tag} ${now.name}`, now);
  }
  const names = [...seen.keys()];
  for (const expected of [T["win.minimize"], T["win.close"], T["side.newChat"], T["side.filterTooltip"], T["side.settings"], T["bar.terminal"]]) {
    assert.ok(names.some((n) => n.includes(expected)), `${expected} is a Tab stop: ${names.join(" | ")}`);
  }
  const bare = [...seen.entries()]
    .filter(([, stop]) => !["TEXTAREA", "INPUT", "BODY"].includes(stop.tag) && !stop.ring)
    .map(([key]) => key);
  assert.deepEqual(bare, [], "Tab stops without a ring");
  // A pointer press on the same controls draws nothing.
  for (const name of [T["side.newChat"], T["side.settings"]]) {
    const control = page.getByRole("button", { name, exact: true });
    await control.click();
    assert.equal(
      await control.evaluate((el) => /rgb\(148, 93, 56\) 0px 0px 0px/.test(getComputedStyle(el).boxShadow)),
      false,
      `${name} draws a ring after a click`,
    );
    if (name === T["side.settings"]) {
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
    }
  }
  // The window buttons draw the ring inside themselves, where the window's edge cannot cut it.
  await tabTo(T["win.close"]);
  await shot(page, "keys-close-button-focus");
  await tabTo(/^Message OpenCode/);
});

test("the settings dialog traps Tab and gives focus back; the pairing code is copied", async () => {
  await tabTo(T["side.settings"], { back: true });
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  assert.equal((await focused()).surface, "dialog", "focus moved into the dialog");
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press("Tab");
    const now = await focused();
    assert.equal(now.surface, "dialog", `Tab reached ${now.tag} ${now.name}`);
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  let now = await focused();
  assert.equal(now.name, T["side.settings"], "focus is back on the button that opened the dialog");

  // Pairing: the section's nav button, the copy.
  await page.keyboard.press("Enter");
  await dialog.waitFor();
  await tabTo(T["set.navPairing"]);
  await page.keyboard.press("Enter");
  await dialog.getByRole("heading", { name: T["set.navPairing"] }).first().waitFor();
  // The wizard's last step showed the code, so the section shows it too, with nothing to reveal.
  const code = await dialog.getByTestId("pairing-code").textContent();
  assert.match(code, /^\d{6}$/);
  assert.equal(await dialog.getByRole("button", { name: T["set.showCode"] }).count(), 0);
  await tabTo(T["common.copy"]);
  await page.keyboard.press("Enter");
  await dialog.getByRole("button", { name: T["common.copied"] }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await shot(page, "keys-pairing-copied");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  now = await focused();
  assert.equal(now.name, T["side.settings"]);
});

test("agent, approval mode and model are changed with the pickers", async () => {
  const trigger = (title) => page.getByRole("button", { name: title });
  for (const [title, from, to] of [
    [T["bar.switchAgent"], "OpenCode", "Claude Code"],
    [T["bar.switchAgent"], "Claude Code", "OpenCode"],
    [T["bar.approval"], "Approve safe", "Approve askAll"],
  ]) {
    // The trigger's name is its visible label, then its title.
    assert.equal(await trigger(title).getAttribute("aria-label"), `${from}, ${title}`);
    await tabTo(`${from}, ${title}`);
    await page.keyboard.press("Enter");
    const box = page.getByRole("listbox", { name: title });
    await box.waitFor();
    assert.equal((await focused()).name.startsWith(from), true, "the chosen option has focus");
    await page.keyboard.press("End");
    await page.keyboard.press("Home");
    const options = await box.getByRole("option").allTextContents();
    let at = 0;
    const target = options.findIndex((o) => o.startsWith(to));
    while (at !== target) {
      await page.keyboard.press(at < target ? "ArrowDown" : "ArrowUp");
      at += at < target ? 1 : -1;
    }
    await shot(page, `keys-picker-${to.replace(/\s+/g, "-")}`);
    await page.keyboard.press(to === "Approve askAll" ? " " : "Enter");
    await box.waitFor({ state: "detached" });
    // The label follows once the core has taken the choice.
    await until(`${to} chosen`, async () => (await focused()).name === `${to}, ${title}`);
    assert.equal((await focused()).tag, "BUTTON", "focus is back on the trigger");
  }
  // Escape closes a picker without a change and gives focus back to it.
  await page.keyboard.press("ArrowDown");
  await page.getByRole("listbox").waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Escape");
  await page.getByRole("listbox").waitFor({ state: "detached" });
  assert.equal((await focused()).name, `Approve askAll, ${T["bar.approval"]}`);
  // The model: Follow agent config first, then OpenCode's own model.
  const model = trigger(T["bar.pickModel"]);
  await model.waitFor();
  await tabTo(new RegExp(`, ${T["bar.pickModel"]}$`), { back: true });
  await page.keyboard.press("Enter");
  await page.keyboard.press("End");
  const last = (await focused()).name;
  await page.keyboard.press("Enter");
  await page.getByRole("listbox").waitFor({ state: "detached" });
  assert.match(await model.getAttribute("aria-label"), new RegExp(`^${last.split(/\s/)[0]}`));
  // The folder filter: Escape gives focus back to its trigger.
  await tabTo(T["side.filterTooltip"], { back: true });
  await page.keyboard.press("Enter");
  await page.getByRole("menu").waitFor();
  assert.ok((await focused()).name.startsWith(T["side.filterAll"]), "the current entry has focus");
  await page.keyboard.press("Escape");
  assert.equal((await focused()).name, T["side.filterTooltip"]);
});

test("a long reply and the terminal scroll with the keyboard", async () => {
  await tabTo(/^Message OpenCode/);
  await page.keyboard.type("long reply please");
  await page.keyboard.press("Enter");
  const list = page.getByTestId("message-list");
  await list.getByText("The end of the long reply.").waitFor({ timeout: 60_000 });
  const region = page.getByTestId("message-area");
  const where = () =>
    region.evaluate((el) => ({
      top: el.scrollTop,
      bottom: el.scrollHeight - el.clientHeight - el.scrollTop,
      page: el.clientHeight,
    }));
  await tabTo((stop) => stop.testid === "message-area", { back: true });
  assert.ok((await focused()).ring, "the message area draws the ring");
  await shot(page, "keys-messages-focus");
  assert.ok((await where()).bottom <= 1, "the chat starts at its newest line");
  await page.keyboard.press("Home");
  await until("the top", async () => (await where()).top === 0);
  await list.getByText("Paragraph 1 of the long reply", { exact: false }).first().waitFor();
  // Home counts as the user scrolling up: the rows measured meanwhile do not pull it down.
  await new Promise((resume) => setTimeout(resume, 800));
  assert.equal((await where()).top, 0);
  await page.keyboard.press("PageDown");
  const paged = await where();
  assert.ok(paged.top >= paged.page * 0.8 && paged.top <= paged.page, `PageDown moved ${paged.top} of ${paged.page}`);
  await page.keyboard.press("PageUp");
  assert.equal((await where()).top, 0);
  await page.keyboard.press("End");
  await until("the bottom", async () => (await where()).bottom <= 1);
  await list.getByText("The end of the long reply.").waitFor();

  // The terminal: opened with its toggle, its output area scrolled the same way.
  await tabTo(T["bar.terminal"]);
  await page.keyboard.press("Enter");
  const output = page.getByRole("region", { name: /^Terminal/ });
  await output.locator(".output-line").first().waitFor();
  const at = () => output.evaluate((el) => ({ top: el.scrollTop, bottom: el.scrollHeight - el.clientHeight - el.scrollTop }));
  await until("the terminal at its newest line", async () => (await at()).bottom <= 1);
  await tabTo(/^Terminal/);
  assert.ok((await focused()).ring, "the terminal draws the ring");
  await shot(page, "keys-terminal-focus");
  await page.keyboard.press("Home");
  assert.equal((await at()).top, 0, "Home jumps at once");
  await page.keyboard.press("End");
  assert.ok((await at()).bottom <= 1, "End jumps at once");
  assert.deepEqual(pageErrors, []);
});
