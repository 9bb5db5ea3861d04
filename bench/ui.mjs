// The page under real agent output: the built binary with its test bridge, Debian's Chromium,
// a fake OpenCode that prints a 16,000-line (about 1 MB) markdown reply in bursts. Each figure
// is taken beside the same figure for an empty chat in the same run; prints one ROW line per
// case. Run through bench/ui.sh (network namespace, environment).
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/, for playwright-core).
import fs from "node:fs";
import path from "node:path";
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
} from "../tests/ui/support.mjs";

const BIG_LINES = 16_000;
const WIDTH = Number(process.env.QUILLTAP_BENCH_WIDTH ?? 900);
const HEIGHT = Number(process.env.QUILLTAP_BENCH_HEIGHT ?? 670);

// A coding agent's long answer: sections of prose, lists, code and the odd table.
function bigReply() {
  const lines = [];
  for (let s = 0; lines.length < BIG_LINES; s++) {
    lines.push(`## Step ${s}: update module ${s}`, "");
    lines.push(
      `The module \`mod_${s}\` keeps its **state** in a map; see https://example.com/docs/${s} for the`,
      `background. We change ${s % 7} call sites and keep the old behaviour behind a flag.`,
      "",
    );
    for (let i = 0; i < 4; i++) {
      lines.push(`- item ${i} of step ${s}: checked \`path/to/file_${i}.ts\``);
    }
    lines.push("", "```ts");
    for (let i = 0; i < 24; i++) {
      lines.push(
        `export function f${s}_${i}(value: number): number { return value * ${i} + ${s}; }`,
      );
    }
    lines.push("```", "");
    if (s % 5 === 0) {
      lines.push("| file | lines | state |", "| --- | --- | --- |");
      for (let i = 0; i < 4; i++) {
        lines.push(`| file_${i}.ts | ${i * 10 + s} | ok |`);
      }
      lines.push("");
    }
  }
  return lines.slice(0, BIG_LINES).join("\n") + "\n";
}

// 302 messages, every 20th reply with a 400-line code block.
function longConversation(id, title) {
  const messages = [];
  for (let i = 0; i < 302; i++) {
    const user = i % 2 === 0;
    let text = user
      ? `question ${i}: what does part ${i} do?`
      : `Answer ${i}: part ${i} **parses** the input and returns a \`Result\`.\n\n- one\n- two\n`;
    if (!user && i % 20 === 1) {
      const code = Array.from(
        { length: 400 },
        (_, k) => `    let v${k} = compute(${k}, ${i});`,
      );
      text += `\n\`\`\`rust\nfn part_${i}() {\n${code.join("\n")}\n}\n\`\`\`\n`;
    }
    messages.push(
      message(`msg_${id}_${i}`, user ? "user" : "assistant", text, i),
    );
  }
  return conversation(id, title, messages);
}

function message(id, role, text, n) {
  return {
    id,
    role,
    text,
    source: null,
    commandId: null,
    createdAtMs: 1767605400000 + n,
  };
}

function conversation(id, title, messages, at = 0) {
  return {
    id,
    agentId: "opencode",
    title,
    titleSource: "auto",
    createdAtMs: 1767605400000 + at,
    updatedAtMs: 1767605400000 + at + messages.length,
    archived: false,
    isPinned: false,
    modelOverride: null,
    modelProviderOverride: null,
    workdirOverride: null,
    approvalMode: null,
    latestCommandId: null,
    messages,
  };
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

function row(what, figure, peer, unit, goal, met, ratio) {
  const r = ratio ?? figure / peer;
  console.log(
    `ROW ${what}: ${figure.toFixed(1)} ${unit} | peer ${peer.toFixed(1)} ${unit} | ratio ${r.toFixed(2)} | goal ${goal}: ${met ? "met" : "NOT met"}`,
  );
}

const dirs = tempRoot("quilltap-ui-bench-");
const reply = bigReply();
const replyFile = path.join(dirs.root, "reply.md");
fs.writeFileSync(replyFile, reply);
// Bursts of 400 lines every 0.5 s: the stream takes about 20 s.
fs.writeFileSync(
  path.join(dirs.root, "agent.py"),
  [
    "import sys, time",
    "prompt = sys.argv[-1]",
    "if 'stream big' not in prompt:",
    "    print('short reply to: ' + prompt)",
    "    sys.exit(0)",
    `lines = open(${JSON.stringify(replyFile)}).read().split('\\n')`,
    "for at in range(0, len(lines), 400):",
    "    sys.stdout.write('\\n'.join(lines[at:at + 400]) + '\\n')",
    "    sys.stdout.flush()",
    "    time.sleep(0.5)",
  ].join("\n"),
);
fakeAgent(
  dirs.bin,
  "opencode",
  "1.4.2",
  `exec /usr/bin/python3 ${dirs.root}/agent.py "$@"`,
);
const store = path.join(dirs.home, ".quilltap", "conversations");
fs.mkdirSync(store, { recursive: true, mode: 0o700 });
fs.chmodSync(path.join(dirs.home, ".quilltap"), 0o700);
const small = (id, title, at) =>
  conversation(
    id,
    title,
    [
      message(`${id}_1`, "user", `${title} first`, 1),
      message(`${id}_2`, "assistant", "ok", 2),
    ],
    at,
  );
for (const record of [
  small("conv_0000000a", "small a", 10),
  small("conv_0000000b", "small b", 20),
  longConversation("conv_0000000c", "long convo"),
]) {
  fs.writeFileSync(
    path.join(store, `${record.id}.json`),
    JSON.stringify(record),
    { mode: 0o600 },
  );
}

let context;
try {
  const base = await launchApp(dirs);
  context = await launchBrowser(dirs.root, {
    viewport: { width: WIDTH, height: HEIGHT },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await openWithToken(page);
  await page.evaluate(() => {
    localStorage.setItem("quilltap.setup.completed", "1");
    localStorage.setItem("quilltap.langMode", "en");
  });
  await page.goto("about:blank");
  await page.goto(`${base}/#token=${token}`);
  await page.getByRole("heading", { name: "New Chat" }).waitFor();

  const box = page.getByRole("textbox");
  // Keystroke to the frame after it: the key's time stamp to a task after the next frame.
  async function keystrokes(n = 25) {
    await box.click();
    await page.evaluate(() => {
      window.__keys = [];
      const area = document.querySelector("textarea");
      area.addEventListener("keydown", (e) => (window.__down = e.timeStamp), {
        capture: true,
      });
      area.addEventListener("input", () => {
        const from = window.__down;
        requestAnimationFrame(() =>
          setTimeout(() => window.__keys.push(performance.now() - from), 0),
        );
      });
    });
    for (let i = 0; i < n; i++) {
      await page.keyboard.press("KeyX");
      await until("the frame after a key", () =>
        page.evaluate((k) => window.__keys.length > k, i),
      );
      await new Promise((resume) => setTimeout(resume, 40));
    }
    const taken = await page.evaluate(() => window.__keys);
    await box.fill("");
    return median(taken);
  }
  // Frame gaps while `during` runs: the longest and how many exceed 250 ms.
  async function frameGaps(during) {
    await page.evaluate(() => {
      window.__gaps = { last: performance.now(), max: 0, long: 0, on: true };
      const tick = (now) => {
        const g = window.__gaps;
        const gap = now - g.last;
        g.max = Math.max(g.max, gap);
        if (gap > 250) g.long += 1;
        g.last = now;
        if (g.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await during();
    return page.evaluate(() => {
      window.__gaps.on = false;
      return { max: window.__gaps.max, long: window.__gaps.long };
    });
  }
  // From a click on a sidebar row until `shown` (a text) is in the chat.
  async function switchTo(title, shown) {
    await page
      .getByRole("button", { name: title, exact: true })
      .first()
      .waitFor();
    return page.evaluate(
      ([t, s]) =>
        new Promise((resolve) => {
          const button = [
            ...document.querySelectorAll("aside button[aria-label]"),
          ].find((b) => b.getAttribute("aria-label") === t);
          const start = performance.now();
          button.click();
          const check = () => {
            const list = document.querySelector("[data-testid=message-list]");
            if (list && list.textContent.includes(s)) {
              requestAnimationFrame(() => resolve(performance.now() - start));
            } else {
              requestAnimationFrame(check);
            }
          };
          check();
        }),
      [title, shown],
    );
  }
  // The renderer's resident memory in MB after a garbage collection (the largest renderer of
  // this browser's profile).
  async function rendererMb() {
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.detach();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    let best = 0;
    for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
      try {
        const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
        if (!cmd.includes("--type=renderer") || !cmd.includes(dirs.root)) {
          continue;
        }
        const rss = /VmRSS:\s+(\d+)/.exec(
          fs.readFileSync(`/proc/${pid}/status`, "utf8"),
        );
        best = Math.max(best, Number(rss?.[1] ?? 0) / 1024);
      } catch {
        // Gone meanwhile.
      }
    }
    return best;
  }
  const terminalToggle = page.getByRole("button", { name: "Terminal output" });

  // QUILLTAP_BENCH_PROFILE=1: where the page's time goes while `during` runs (self time by
  // function, the largest first).
  async function profiled(what, during) {
    if (!process.env.QUILLTAP_BENCH_PROFILE) {
      return during();
    }
    const cdp = await context.newCDPSession(page);
    if (process.env.QUILLTAP_BENCH_PROFILE === "trace") {
      const events = [];
      cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
      const done = new Promise((resume) =>
        cdp.once("Tracing.tracingComplete", resume),
      );
      await cdp.send("Tracing.start", {
        categories: "devtools.timeline,blink,v8",
        transferMode: "ReportEvents",
      });
      const result = await during();
      await cdp.send("Tracing.end");
      await done;
      const main = events.find(
        (e) => e.name === "thread_name" && e.args?.name === "CrRendererMain",
      );
      const total = new Map();
      for (const e of events) {
        if (e.ph === "X" && e.tid === main?.tid && e.pid === main?.pid) {
          total.set(e.name, (total.get(e.name) ?? 0) + (e.dur ?? 0));
        }
      }
      console.log(`trace of ${what} (main thread, inclusive):`);
      for (const [name, us] of [...total]
        .sort((a, b) => b[1] - a[1])
        .slice(0, 25)) {
        console.log(`  ${(us / 1000).toFixed(0).padStart(7)} ms  ${name}`);
      }
      await cdp.detach();
      return result;
    }
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
    const result = await during();
    const { profile } = await cdp.send("Profiler.stop");
    const dt = new Map();
    const self = new Map();
    profile.samples.forEach((id, i) =>
      dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)),
    );
    for (const node of profile.nodes) {
      const f = node.callFrame;
      const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}:${f.columnNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt.get(node.id) ?? 0));
    }
    console.log(`profile of ${what}:`);
    for (const [key, us] of [...self]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 30)) {
      console.log(`  ${(us / 1000).toFixed(0).padStart(7)} ms  ${key}`);
    }
    await cdp.detach();
    return result;
  }

  // The empty chat's figures.
  const emptyKeys = await keystrokes();
  await terminalToggle.click();
  const emptyTerminalKeys = await keystrokes();
  await terminalToggle.click();
  const emptyMemory = await rendererMb();
  const smallSwitch = [];
  for (let i = 0; i < 3; i++) {
    smallSwitch.push(await switchTo("small a", "small a first"));
    smallSwitch.push(await switchTo("small b", "small b first"));
  }
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  const idleGaps = await frameGaps(
    () => new Promise((r) => setTimeout(r, 3000)),
  );

  // The long reply, streamed into the chat with the terminal open.
  await terminalToggle.click();
  await box.fill("please stream big");
  const streamGaps = await profiled("the stream", () =>
    frameGaps(async () => {
      await box.press("Enter");
      await until(
        "the stored reply",
        async () => {
          const list =
            (await invoke("list_conversations", { includeArchived: true }))
              .ok ?? [];
          const made = list.find((c) => c.title === "please stream big");
          return (
            made && made.latestCommandId === null && made.messageCount >= 2
          );
        },
        180_000,
      );
      // The page's next re-read shows the stored reply.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
    }),
  );
  await terminalToggle.click();
  const bigKeys = await keystrokes();
  const bigMemory = await rendererMb();
  const bigSwitch = await switchTo("small a", "small a first");
  await page.getByRole("button", { name: "New Chat", exact: true }).click();
  await terminalToggle.click();
  const terminalKeys = await profiled(
    "keystrokes with the long terminal open",
    () => keystrokes(),
  );
  await terminalToggle.click();
  await switchTo("small b", "small b first");
  const openLong = await profiled("opening the long chat", () =>
    switchTo("long convo", "Answer 301"),
  );
  const coreStart = performance.now();
  await invoke("get_conversation", { conversationId: "conv_0000000c" });
  const coreRead = performance.now() - coreStart;
  const longKeys = await keystrokes();

  console.log(
    `viewport ${WIDTH}x${HEIGHT}; reply ${BIG_LINES} lines, ${reply.length} bytes`,
  );
  console.log(
    `the core answers get_conversation of the 302-message chat in ${coreRead.toFixed(0)} ms`,
  );
  row(
    "stream a 16,000-line reply into chat and terminal, longest gap between frames",
    streamGaps.max,
    idleGaps.max,
    "ms",
    `<= 100 ms (${streamGaps.long} gaps > 250 ms; peer: an idle empty chat)`,
    streamGaps.max <= 100,
  );
  row(
    "that chat open: keystroke to the next frame, median",
    bigKeys,
    emptyKeys,
    "ms",
    "<= 1.50 (peer: the empty chat)",
    bigKeys / emptyKeys <= 1.5,
  );
  row(
    "switch from it to another chat until the other is shown",
    bigSwitch,
    median(smallSwitch),
    "ms",
    "<= 200 ms (peer: between two small chats)",
    bigSwitch <= 200,
  );
  row(
    "renderer memory with it open",
    bigMemory,
    emptyMemory,
    "MB",
    "<= 250 MB (peer: the empty chat)",
    bigMemory <= 250,
  );
  row(
    "302 messages, 15 with 400-line code: keystroke median",
    longKeys,
    emptyKeys,
    "ms",
    "<= 1.50 (peer: the empty chat)",
    longKeys / emptyKeys <= 1.5,
  );
  row(
    "302 messages, 15 with 400-line code: opening the chat",
    openLong,
    median(smallSwitch),
    "ms",
    "<= 300 ms (peer: opening a small chat)",
    openLong <= 300,
  );
  row(
    "terminal panel open with 16,000 lines: keystroke median",
    terminalKeys,
    emptyTerminalKeys,
    "ms",
    "<= 1.50 (peer: the panel with an empty terminal)",
    terminalKeys / emptyTerminalKeys <= 1.5,
  );
} finally {
  await shutDown(context, dirs.root);
}
