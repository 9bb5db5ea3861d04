// The sidebar, chat view, composer and terminal panel of the real page in Debian's Chromium,
// through the test bridge of the real binary: conversations made through the LAN API and the
// composer, pinned, archived, restored and deleted; a fake agent's reply streamed into the chat
// and the terminal. Runs in a network namespace of its own (see CMakeLists), so the LAN API on
// 127.0.0.1:8787 is this test's alone.
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/, for playwright-core), QUILLTAP_UI_SHOTS.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  bridgeLog,
  fakeAgent,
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
const LAN = "http://127.0.0.1:8787";
let root;
let home;
let base;
let context;
let page;
let lanToken;
const pageErrors = [];
const foreignRequests = [];

async function lan(method, route, body) {
  const response = await fetch(`${LAN}${route}`, {
    method,
    headers: {
      Authorization: `Bearer ${lanToken}`,
      "Content-Type": "application/json",
      "X-QuillTap-Timestamp": String(Math.floor(Date.now() / 1000)),
      "X-QuillTap-Nonce": randomBytes(12).toString("hex"),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// The streamed reply: markdown with code, a table, math, bare addresses next to Chinese text, a
// remote image and raw HTML that must stay inert. It comes a line at a time and stops halfway
// until <root>/release exists.
const FIRST_HALF = [
  "## 计划 Plan",
  "",
  "先看 www.example.org 的说明，再读https://example.com/docs，然后继续。",
  "",
  "```TypeScript",
  "const answer: number = 42;",
  "```",
  "",
];
const SECOND_HALF = [
  "| step | state |",
  "| --- | --- |",
  "| build | ok |",
  "",
  "Energy \\(E = mc^2\\) and",
  "",
  "$$",
  "\\int_0^1 x^2 \\, dx = \\frac{1}{3}",
  "$$",
  "",
  '![logo](https://example.com/logo.png) <img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>',
  "",
  "Done **完成**.",
];

// A long answer: 16,000 lines of sections with prose, a list and code.
const HUGE = [];
for (let s = 0; HUGE.length < 16_000; s++) {
  HUGE.push(
    `## Section ${s}`,
    "",
    `Prose of section ${s} with \`code_${s}\` and **bold**.`,
    "",
  );
  HUGE.push("- first point", "- second point", "", "```ts");
  for (let i = 0; i < 20; i++) {
    HUGE.push(`const v${s}_${i} = ${i} * ${s};`);
  }
  HUGE.push("```", "");
}
HUGE.length = 16_000;
HUGE.push("The end of the huge reply.");

// What a CLI prints for a terminal: a window title, colours, a progress bar drawn again after
// carriage returns, then a long log.
const LOG_LINES = 5_828;
const COLOURED = [
  "import sys, time",
  'E = "\\x1b"',
  'sys.stdout.write(E + "]0;fake agent\\x07" + E + "[1;32mBuild ready" + E + "[0m\\n")',
  "for p in (10, 50, 100):",
  '    sys.stdout.write("\\r" + E + "[2K" + E + "[36mfetch " + str(p) + "%" + E + "[0m")',
  "    sys.stdout.flush()",
  "    time.sleep(0.2)",
  'sys.stdout.write("\\n")',
  `for i in range(1, ${LOG_LINES + 1}):`,
  '    sys.stdout.write("log line %d\\n" % i)',
  'sys.stdout.write(E + "[33mThe end of the coloured log." + E + "[0m\\n")',
].join("\n");

// The elements a long chat draws: message rows, top-level rendered blocks, terminal lines.
const drawn = () =>
  page.evaluate(() => ({
    rows: document.querySelectorAll("[data-testid=message-list] > li").length,
    blocks: document.querySelectorAll(
      "[data-testid=message-list] .markdown-body > *",
    ).length,
    lines: document.querySelectorAll(
      "[data-testid=terminal-output] .output-line",
    ).length,
  }));

function writeAgent(bin, name, version, streaming) {
  const lines = (list) =>
    list
      .map((l) => `printf '%s\\n' '${l.replaceAll("'", "'\\''")}'; sleep 0.1`)
      .join("\n");
  const body = streaming
    ? [
        `for prompt; do :; done`,
        `case "$prompt" in`,
        // 16,000 lines in bursts of 400, a quarter of a second apart.
        `  *huge*) exec /usr/bin/python3 '${root}/huge.py' ;;`,
        `  *coloured*) exec /usr/bin/python3 '${root}/coloured.py' ;;`,
        `  *stream*)`,
        // Output starts once the send has returned (which drops any earlier preview): the
        // test writes <root>/sent when the page shows the sent prompt.
        `    i=0; while [ ! -e '${root}/sent' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done`,
        lines(FIRST_HALF),
        `    i=0; while [ ! -e '${root}/release' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done`,
        lines(SECOND_HALF),
        `    ;;`,
        `  *) printf 'reply to: [%s]' "$prompt" ;;`,
        `esac`,
      ].join("\n")
    : "echo ok";
  fakeAgent(bin, name, version, body);
}

// A screenshot once the popups have finished their entrance.
async function shot(name) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.animationName === "composer-popup-in")
        .map((a) => a.finished),
    ),
  );
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const sidebar = () => page.locator("aside");
const row = (title) =>
  sidebar().getByTestId("conversation-row").filter({ hasText: title });

async function groupsShown() {
  return page.evaluate(() =>
    [...document.querySelectorAll("[data-testid=conversation-group]")].map(
      (g) => ({
        name: g.querySelector("button")?.textContent,
        rows: [
          ...g.querySelectorAll(
            "[data-testid=conversation-row] button[title]",
          ),
        ]
          .filter((b) => !b.closest("[data-testid=conversation-row] > div"))
          .map((b) => b.getAttribute("title")),
      }),
    ),
  );
}

before(async () => {
  const dirs = tempRoot("quilltap-chat-ui-");
  ({ root, home } = dirs);
  for (const folder of ["alpha", "beta", "项目-gamma"]) {
    fs.mkdirSync(path.join(home, "work", folder), { recursive: true });
  }
  fs.mkdirSync(path.join(home, "work", ".hidden"));
  writeAgent(dirs.bin, "opencode", "1.4.2", true);
  fs.writeFileSync(path.join(root, "huge.md"), HUGE.join("\n") + "\n");
  fs.writeFileSync(
    path.join(root, "huge.py"),
    [
      "import sys, time",
      `lines = open(${JSON.stringify(path.join(root, "huge.md"))}).read().split("\\n")`,
      "for at in range(0, len(lines), 400):",
      '    sys.stdout.write("\\n".join(lines[at:at + 400]) + "\\n")',
      "    sys.stdout.flush()",
      "    time.sleep(0.25)",
    ].join("\n"),
  );
  fs.writeFileSync(path.join(root, "coloured.py"), COLOURED);
  base = await launchApp(dirs);
  await until("the LAN API", () =>
    bridgeLog().includes("HTTP server bound to 0.0.0.0:8787"),
  );
  const pairing = JSON.parse(
    fs.readFileSync(path.join(home, ".quilltap", "pairing.json"), "utf8"),
  );
  lanToken = pairing.token;
  context = await launchBrowser(root);
  page = await watchedPage(context, pageErrors);
  page.on("request", (request) => {
    const url = request.url();
    if (
      !url.startsWith(base) &&
      !url.startsWith("data:") &&
      url !== "about:blank"
    ) {
      foreignRequests.push(url);
    }
  });
  await openWithToken(page);
  await page.evaluate(() => {
    localStorage.setItem("quilltap.setup.completed", "1");
    localStorage.setItem("quilltap.langMode", "en");
  });
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("heading", { name: "New Chat" }).waitFor();
});

after(() => shutDown(context, root));

test("conversations from the LAN API and the composer group by folder in the sidebar", async () => {
  const alpha = path.join(home, "work", "alpha");
  const beta = path.join(home, "work", "beta");
  const gamma = path.join(home, "work", "项目-gamma");
  for (const [title, workdir] of [
    ["Alpha one", alpha],
    ["Alpha two", alpha],
    ["Beta one", beta],
  ]) {
    const made = await lan("POST", "/api/conversations", {
      agentId: "opencode",
      firstMessage: title,
      workdir,
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
  }
  await row("Beta one").waitFor();

  // A new chat in the third folder, typed into the folder picker and sent from the composer.
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  await page
    .getByTitle("No working directory set (CLI default location)")
    .click();
  const picker = page.getByRole("dialog");
  await picker.getByRole("button", { name: "Home", exact: true }).waitFor();
  await until(
    "the home listing",
    async () =>
      (await picker.getByTestId("listing-path").textContent()) === home,
  );
  await picker.getByTitle(path.join(home, "work"), { exact: true }).click();
  await until(
    "the work listing",
    async () =>
      (await picker.getByTestId("listing-path").textContent()) ===
      path.join(home, "work"),
  );
  const entries = await picker.getByTestId("folder-entry").allTextContents();
  assert.deepEqual(
    entries.sort(),
    ["alpha", "beta", "项目-gamma"].sort(),
    "hidden folders stay out",
  );
  await shot("workdir-picker");
  await picker
    .getByRole("button", { name: `Set ${gamma} as working directory` })
    .click();
  await page.getByTitle(gamma, { exact: true }).waitFor();

  await page.getByRole("button", { name: "Terminal output" }).click();
  await page.getByTestId("terminal-panel").waitFor();
  const box = page.getByRole("textbox");
  await box.fill("please stream a reply");
  await box.press("Enter");
  assert.equal(await box.inputValue(), "", "the draft empties at once");
  const chat = page.getByTestId("message-list");
  await chat.getByText("please stream a reply").waitFor({ timeout: 30_000 });
  fs.writeFileSync(path.join(root, "sent"), "go");

  // The first half streams into the chat and the terminal while the agent holds.
  await chat.getByText("计划 Plan").waitFor({ timeout: 30_000 });
  await page
    .getByTestId("terminal-output")
    .getByText("const answer: number = 42;")
    .waitFor();
  await shot("chat-streaming");
  const copy = chat.getByRole("button", { name: "Copy" });
  assert.equal(
    await copy.isDisabled(),
    true,
    "no copying while the reply streams",
  );
  assert.equal(
    await chat.getByTestId("code-language").textContent(),
    "typescript",
  );
  const bare = await chat
    .locator("a")
    .evaluateAll((links) =>
      links.map((a) => [
        a.textContent,
        a.getAttribute("href"),
        a.target,
        a.rel,
      ]),
    );
  assert.deepEqual(bare, [
    [
      "https://www.example.org",
      "https://www.example.org",
      "_blank",
      "noopener noreferrer",
    ],
    [
      "https://example.com/docs",
      "https://example.com/docs",
      "_blank",
      "noopener noreferrer",
    ],
  ]);
  assert.match(
    await page.getByTestId("terminal-output").textContent(),
    /please stream a reply/,
  );

  fs.writeFileSync(path.join(root, "release"), "go");
  await chat.getByText("完成").waitFor({ timeout: 30_000 });
  await until("the stored reply", async () => !(await copy.isDisabled()));
  assert.ok(
    (await chat.locator(".katex").count()) >= 2,
    "inline and display math are typeset",
  );
  assert.equal(await chat.locator(".katex-display").count(), 1);
  assert.equal(await chat.locator("img").count(), 0, "no image loads");
  const image = chat.getByRole("link", { name: "logo" });
  assert.equal(
    await image.getAttribute("href"),
    "https://example.com/logo.png",
  );
  assert.equal(await chat.locator("script").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await chat.locator("table").count(), 1);
  // KaTeX's own fonts come from the page itself.
  await page.evaluate(() => document.fonts.ready);
  const fonts = await page.evaluate(() =>
    [...document.fonts]
      .filter((f) => f.status === "loaded")
      .map((f) => f.family),
  );
  assert.ok(
    fonts.some((f) => f.includes("KaTeX_Main")),
    fonts.join(),
  );
  await page
    .getByTestId("terminal-output")
    .getByText("Done **完成**.")
    .waitFor();
  await shot("chat-reply");
  // The prompt's bubble with its time and badge, above the reply.
  const bubble = chat.locator("[data-role=user]");
  assert.match(
    await bubble.textContent(),
    /^\S+ \d\d:\d\dMeplease stream a reply$/,
  );
  await bubble.scrollIntoViewIfNeeded();
  await shot("chat-prompt");

  const groups = await groupsShown();
  assert.deepEqual(
    groups.map((g) => g.name),
    ["项目-gamma1", "beta1", "alpha2"],
    JSON.stringify(groups),
  );
  assert.deepEqual(groups[2].rows, ["Alpha two", "Alpha one"]);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(foreignRequests, []);
});

test("pin, archive, restore and delete from the sidebar", async () => {
  await page.getByRole("button", { name: "Terminal output" }).click();
  await row("Alpha one").hover();
  await row("Alpha one").getByRole("button", { name: "Pin" }).click();
  await until(
    "the pin",
    async () =>
      (await groupsShown()).find((g) => g.name === "alpha2")?.rows[0] ===
      "Alpha one",
  );
  assert.equal(await row("Alpha one").locator("svg.lucide-pin").count(), 1);
  await shot("sidebar-pinned");

  await row("Beta one").hover();
  await row("Beta one")
    .getByRole("button", { name: "Close & archive" })
    .click();
  const archived = sidebar().getByTestId("archived-section");
  await archived.getByRole("button", { name: "Beta one" }).waitFor();
  assert.equal(
    await archived.getByRole("button", { name: "Beta one" }).isDisabled(),
    true,
  );
  assert.equal(
    (await groupsShown()).some((g) => g.name === "beta1"),
    false,
  );
  await archived.getByTestId("conversation-row").hover();
  await shot("sidebar-archived");

  await archived.getByRole("button", { name: "Restore chat" }).click();
  await until("the restore", async () =>
    (await groupsShown()).some((g) => g.name === "beta1"),
  );
  assert.equal(await sidebar().getByTestId("archived-section").count(), 0);

  await row("Beta one").hover();
  await row("Beta one")
    .getByRole("button", { name: "Close & archive" })
    .click();
  await archived.getByTestId("conversation-row").hover();
  await archived.getByRole("button", { name: "Delete permanently" }).click();
  await until("the delete", async () => (await row("Beta one").count()) === 0);
  const left = (await lan("GET", "/api/conversations?includeArchived=true"))
    .body.conversations;
  assert.deepEqual(
    left.map((c) => c.title).sort(),
    ["Alpha one", "Alpha two", "please stream a reply"].sort(),
  );

  // The folder filter keeps one group.
  await sidebar()
    .getByRole("button", { name: "Filter chats by directory" })
    .click();
  await page.getByRole("menu").waitFor();
  await shot("directory-filter");
  await page.getByRole("menuitem", { name: "alpha" }).click();
  assert.deepEqual(
    (await groupsShown()).map((g) => g.name),
    ["alpha2"],
  );
  await sidebar()
    .getByRole("button", { name: "Filter chats by directory" })
    .click();
  await page.getByRole("menuitem", { name: "All Chats" }).click();

  // The approval picker of a new chat: its popup above the trigger, the chosen mode's colour.
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  await page.getByRole("button", { name: "Approval mode" }).click();
  const modes = page.getByRole("listbox", { name: "Approval mode" });
  assert.deepEqual(
    await modes.getByRole("option").evaluateAll((o) => o.map((e) => e.title)),
    [
      "Approve safe · Only block dangerous commands (default)",
      "Approve askAll · Confirm every command",
      "Approve auto · No confirmations",
    ],
  );
  await shot("composer-approval");
  await modes.getByRole("option", { name: /askAll/ }).click();
  const trigger = page.getByRole("button", { name: "Approval mode" });
  assert.match(await trigger.getAttribute("class"), /text-warning/);
  assert.equal(await trigger.textContent(), "Approve askAll");

  // The same views in Chinese.
  await page.evaluate(() => localStorage.setItem("quilltap.langMode", "zh"));
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByText("全部对话").waitFor();
  await row("Alpha one").click();
  await page.getByRole("heading", { name: "Alpha one" }).waitFor();
  await page.getByRole("button", { name: "新对话" }).click();
  await page.getByRole("button", { name: "终端输出" }).click();
  await shot("main-zh-sidebar");
  // The smallest window the shell allows: nothing wider than the window, the composer whole.
  await page.setViewportSize({ width: 768, height: 600 });
  await row("Alpha one").click();
  await page.getByRole("heading", { name: "Alpha one" }).waitFor();
  const fits = await page.evaluate(() => {
    const composer = document
      .querySelector("main textarea")
      ?.getBoundingClientRect();
    return (
      document.documentElement.scrollWidth <= innerWidth &&
      composer !== undefined &&
      composer.bottom <= innerHeight &&
      composer.right <= innerWidth
    );
  });
  assert.equal(fits, true);
  await shot("main-zh-narrow");
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(foreignRequests, []);
});

test("a 16,000-line reply streams with only what is near the view drawn", async () => {
  await page.evaluate(() => localStorage.setItem("quilltap.langMode", "en"));
  await page.setViewportSize({ width: 768, height: 600 });
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  await page.getByRole("button", { name: "Terminal output" }).click();
  const box = page.getByRole("textbox");
  await box.fill("a huge reply please");
  await box.press("Enter");
  const chat = page.getByTestId("message-list");
  const terminal = page.getByTestId("terminal-output");
  // The view follows the newest lines, so which section is drawn first depends on how much the
  // first read brought: any of them shows the stream has begun.
  await chat
    .getByText(/^Section \d+$/)
    .first()
    .waitFor({ timeout: 30_000 });

  // While it streams: the newest lines in both, few elements drawn.
  const seen = [];
  await until(
    "the reply to be stored",
    async () => {
      seen.push(await drawn());
      const list = (await lan("GET", "/api/conversations?includeArchived=true"))
        .body.conversations;
      const made = list.find((c) => c.title === "a huge reply please");
      return made && made.latestCommandId === null;
    },
    120_000,
  );
  assert.ok(seen.length > 3, "sampled while streaming");
  for (const counts of seen) {
    assert.ok(
      counts.rows + counts.blocks < 300 && counts.lines < 300,
      JSON.stringify(counts),
    );
  }
  // The stored reply replaces the preview at the bottom of the view.
  await chat
    .getByText("The end of the huge reply.")
    .waitFor({ timeout: 30_000 });
  await terminal.getByText("The end of the huge reply.").waitFor();
  const after = await drawn();
  assert.ok(
    after.rows + after.blocks < 300 && after.lines < 300,
    JSON.stringify(after),
  );
  assert.ok(after.lines > 0 && after.blocks > 0, JSON.stringify(after));
  await shot("huge-reply");

  // Text inside a message is selected and copied as it is shown.
  const paragraph = chat.getByText(/^Prose of section \d+ with/).last();
  // The rows near the bottom move while they are measured; a click then lands elsewhere.
  let at = null;
  await until("the last rows to hold still", async () => {
    const now = await paragraph.boundingBox();
    const still =
      at !== null && now !== null && now.x === at.x && now.y === at.y;
    at = now;
    return still;
  });
  await paragraph.click({ clickCount: 3 });
  const selected = await page.evaluate(
    () => document.getSelection()?.toString() ?? "",
  );
  assert.match(selected, /^Prose of section \d+ with code_\d+ and bold\./);

  // Older text is drawn once it is scrolled to.
  await page.evaluate(() => {
    const scroller = document
      .querySelector("[data-testid=message-list]")
      .closest(".panel-scroll");
    scroller.scrollTop = 0;
  });
  await chat.getByText("Section 0", { exact: true }).waitFor();
  await chat
    .locator("[data-role=user]")
    .getByText("a huge reply please")
    .waitFor();

  // Another chat shows at once, its first message in view.
  await row("Alpha one").click();
  await page.getByRole("heading", { name: "Alpha one" }).waitFor();
  await chat
    .getByText("Alpha one", { exact: true })
    .waitFor({ timeout: 5_000 });
  assert.equal(await chat.getByText("The end of the huge reply.").count(), 0);
  await shot("huge-reply-switched");

  // Texts that read whole at the smallest window, in both languages: the sidebar rows' times
  // and the settings navigation.
  for (const lang of ["en", "zh"]) {
    await page.evaluate(
      (l) => localStorage.setItem("quilltap.langMode", l),
      lang,
    );
    await page.goto("about:blank");
    await page.goto(`${base}/#token=${token}`);
    await row("Alpha one").waitFor();
    const cut = await page.evaluate(() =>
      [
        ...document.querySelectorAll(
          "[data-testid=conversation-row] button[title] > span:last-child > span",
        ),
      ]
        .filter(
          (el) =>
            el.scrollWidth > el.clientWidth + 1 &&
            !el.className.includes("truncate"),
        )
        .map((el) => el.textContent),
    );
    assert.deepEqual(cut, [], `${lang}: row times cut`);
    await shot(`sidebar-768-${lang}`);
    await sidebar()
      .getByRole("button", {
        name: lang === "en" ? "Settings & Pairing" : "设置与配对",
      })
      .click();
    await page.getByRole("dialog").waitFor();
    const nav = await page.evaluate(() =>
      [...document.querySelectorAll("[role=dialog] nav button span")].map(
        (el) => [el.textContent, el.scrollWidth <= el.clientWidth + 1],
      ),
    );
    assert.ok(
      nav.length >= 5 && nav.every(([, whole]) => whole),
      `${lang}: ${JSON.stringify(nav)}`,
    );
    await shot(`settings-768-${lang}`);
    await page.keyboard.press("Escape");
  }
  assert.deepEqual(pageErrors, []);
});

test("the terminal shows a coloured log plainly and opens at its newest line", async () => {
  await page.evaluate(() => localStorage.setItem("quilltap.langMode", "en"));
  await page.setViewportSize({ width: 900, height: 670 });
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  const toggle = page.getByRole("button", { name: "Terminal output" });
  await toggle.click();
  // The log of this run alone, its first lines kept.
  await page
    .getByTestId("terminal-panel")
    .getByRole("button", { name: "Clear" })
    .click();
  const box = page.getByRole("textbox");
  await box.fill("a coloured log please");
  await box.press("Enter");
  const chat = page.getByTestId("message-list");
  const terminal = page.getByTestId("terminal-output");
  await until(
    "the reply to be stored",
    async () => {
      const list = (await lan("GET", "/api/conversations?includeArchived=true"))
        .body.conversations;
      const made = list.find((c) => c.title === "a coloured log please");
      return made && made.latestCommandId === null;
    },
    60_000,
  );
  await chat.getByText("The end of the coloured log.").waitFor();
  await terminal.getByText("The end of the coloured log.").waitFor();
  // The stored reply keeps the bytes the agent printed.
  const made = (
    await lan("GET", "/api/conversations?includeArchived=true")
  ).body.conversations.find((c) => c.title === "a coloured log please");
  const stored = (await lan("GET", `/api/conversations/${made.id}`)).body;
  const reply = JSON.stringify(stored);
  assert.match(reply, /\\u001b\[1;32mBuild ready/);
  assert.match(reply, /fetch 10%.*fetch 50%/);

  // Nothing of a control sequence is drawn, and the bar shows its last state.
  const controls = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]|\[\d+(;\d+)*m/;
  const chatText = await chat.textContent();
  assert.doesNotMatch(chatText, controls);
  assert.match(chatText, /Build ready\s*fetch 100%\s*log line 1\s/);
  assert.doesNotMatch(chatText, /fetch (10|50)%/);
  await chat.getByText("The end of the coloured log.").scrollIntoViewIfNeeded();
  await shot("coloured-reply");

  // Opened again, the terminal is at its newest line at once and stays there across polls.
  await toggle.click();
  await toggle.click();
  const bottomGap = () =>
    page.evaluate(() => {
      const el = document.querySelector("[data-testid=terminal-output]");
      return el.scrollHeight - el.clientHeight - el.scrollTop;
    });
  const shownSoon = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        const check = () => {
          const el = document.querySelector("[data-testid=terminal-output]");
          if (
            el &&
            el.scrollHeight - el.clientHeight - el.scrollTop <= 1 &&
            el.textContent.includes("The end of the coloured log.")
          ) {
            resolve(performance.now() - start);
          } else if (performance.now() - start > 5_000) {
            resolve(Infinity);
          } else {
            requestAnimationFrame(check);
          }
        };
        check();
      }),
  );
  assert.ok(shownSoon < 500, `newest line after ${shownSoon} ms`);
  const lines = await terminal.locator(".output-line").allTextContents();
  assert.ok(lines.includes(`log line ${LOG_LINES}`));
  assert.doesNotMatch(lines.join("\n"), controls);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 2_500)));
  assert.ok((await bottomGap()) <= 1, "still at the newest line after a poll");
  await shot("coloured-terminal");

  // Scrolled up by the user, it stays there across polls.
  await terminal.hover();
  await page.mouse.wheel(0, -3_000);
  await until("the user's scroll", async () => (await bottomGap()) > 1_000);
  const held = await terminal.evaluate((el) => el.scrollTop);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 2_500)));
  assert.equal(await terminal.evaluate((el) => el.scrollTop), held);
  // The bar's line, scrolled to, shows its last state.
  await terminal.evaluate((el) => (el.scrollTop = 0));
  await until("the log's first lines", async () =>
    (await terminal.locator(".output-line").allTextContents()).some((l) =>
      l.includes("fetch"),
    ),
  );
  const first = await terminal.locator(".output-line").allTextContents();
  assert.deepEqual(first.slice(0, 3), [
    "quilltap ❯ a coloured log please",
    "Build ready",
    "fetch 100%",
  ]);
  assert.deepEqual(pageErrors, []);
});
