// The page under every way an agent prints a long reply: the built binary with its test bridge,
// a fake OpenCode, and the page in Debian's Chromium (ChromeDriver) or in WebKitGTK (the
// MiniBrowser driven through WebKitWebDriver). Each pattern streams three replies into one new
// chat; the first (a fresh chat) and the third are measured: the longest gap between frames
// from the send until 2 s after the reply is stored, the slowest keystroke in the composer
// meanwhile, a switch to another chat, and the renderer's memory (PSS) with that chat open.
// Prints one ROW line per pattern, reply and figure. Run through bench/ui_patterns.sh.
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR (ui/, for playwright-core),
// QUILLTAP_BENCH_ENGINE (chromium | webkit), QUILLTAP_BENCH_PATTERNS (a comma list to run only
// some), QUILLTAP_BENCH_WIDTH / _HEIGHT (900x670), QUILLTAP_BENCH_SCREENSHOTS (a folder for a
// picture of the page after each reply), QUILLTAP_BENCH_PROFILE (1: where the page's script time
// goes, trace: the main thread's events; QUILLTAP_BENCH_TRACE_DIR keeps each trace), and
// QUILLTAP_BENCH_MEMORY (what the renderer holds, by kind of mapping). Chromium runs through
// ChromeDriver, or through playwright when profiling.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  fakeAgent,
  invoke,
  launchApp,
  launchBrowser,
  shutDown,
  tempRoot,
  token,
  until,
} from "../tests/ui/support.mjs";

const ENGINE = process.env.QUILLTAP_BENCH_ENGINE ?? "chromium";
const WIDTH = Number(process.env.QUILLTAP_BENCH_WIDTH ?? 900);
const HEIGHT = Number(process.env.QUILLTAP_BENCH_HEIGHT ?? 670);
const GOALS = { gap: 100, key: 50, switch: 200, memory: 250 };
const AFTER_MS = 2_000;

// A coding agent's long answer: sections of prose, lists, code and the odd table.
function codingReply(count) {
  const lines = [];
  for (let s = 0; lines.length < count; s++) {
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
  return lines.slice(0, count);
}

// 250 lines of 4 KB without a space, as a minified bundle or a base64 dump prints.
function wideReply() {
  const alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const lines = [];
  for (let l = 0; l < 250; l++) {
    let line = "";
    for (let i = 0; line.length < 4096; i++) {
      line += alphabet[(i * 7 + l * 13) % alphabet.length];
    }
    lines.push(line);
  }
  return lines;
}

// About 1 MB of mixed markdown: 40 fenced code blocks of 300 lines with prose, tables, nested
// lists and display math between them.
function markdownReply() {
  const lines = [];
  for (let b = 0; b < 40; b++) {
    lines.push(`### Part ${b}`, "");
    lines.push(
      `Part ${b} explains **why** the parser keeps _state_ between calls, with \`inline code\` and a link to https://example.com/p/${b}.`,
      "",
    );
    for (let i = 0; i < 6; i++) {
      lines.push(`${i + 1}. point ${i} of part ${b}`);
      lines.push(`   - detail ${i}a with *emphasis*`);
    }
    lines.push("", "| key | value | note |", "| --- | ---: | --- |");
    for (let i = 0; i < 12; i++) {
      lines.push(`| k${b}_${i} | ${i * b} | row ${i} |`);
    }
    lines.push(
      "",
      "$$",
      `\\sum_{i=0}^{${b}} i^2 = \\frac{n(n+1)(2n+1)}{6}`,
      "$$",
      "",
    );
    lines.push("```python");
    for (let i = 0; i < 300; i++) {
      lines.push(
        `    result_${i} = transform(items[${i}], factor=${b}) + offset_${i % 9}  # keeps the input order`,
      );
    }
    lines.push("```", "");
  }
  return lines;
}

// How the fake agent prints each pattern: writes of lines, and the pause after each.
const PATTERNS = {
  "one write": {
    lines: codingReply(16_000),
    write: "whole",
  },
  bursts: {
    lines: codingReply(16_000),
    write: "lines",
    every: 400,
    pause: 0.5,
  },
  trickle: { lines: codingReply(3_000), write: "lines", every: 1, pause: 0.01 },
  wide: { lines: wideReply(), write: "lines", every: 25, pause: 0.1 },
  markdown: { lines: markdownReply(), write: "lines", every: 400, pause: 0.1 },
};
const chosen = (
  process.env.QUILLTAP_BENCH_PATTERNS ?? Object.keys(PATTERNS).join(",")
)
  .split(",")
  .map((p) => p.trim())
  .filter((p) => PATTERNS[p]);

const dirs = tempRoot("quilltap-ui-patterns-");
const agentLines = ["import sys, time", "prompt = sys.argv[-1]"];
for (const [name, p] of Object.entries(PATTERNS)) {
  const file = path.join(dirs.root, `${name.replace(" ", "-")}.txt`);
  fs.writeFileSync(file, p.lines.join("\n") + "\n");
  p.bytes = fs.statSync(file).size;
  agentLines.push(
    `if prompt.startswith(${JSON.stringify(`stream ${name}:`)}):`,
    `    text = open(${JSON.stringify(file)}).read()`,
  );
  if (p.write === "whole") {
    agentLines.push("    sys.stdout.write(text)", "    sys.stdout.flush()");
  } else {
    agentLines.push(
      "    lines = text.split('\\n')[:-1]",
      `    for at in range(0, len(lines), ${p.every}):`,
      `        sys.stdout.write('\\n'.join(lines[at:at + ${p.every}]) + '\\n')`,
      "        sys.stdout.flush()",
      `        time.sleep(${p.pause})`,
    );
  }
  agentLines.push("    sys.exit(0)");
}
agentLines.push("print('short reply to: ' + prompt)");
fs.writeFileSync(
  path.join(dirs.root, "agent.py"),
  agentLines.join("\n") + "\n",
);
fakeAgent(
  dirs.bin,
  "opencode",
  "1.4.2",
  `exec /usr/bin/python3 ${dirs.root}/agent.py "$@"`,
);

// Two short chats to switch to.
const store = path.join(dirs.home, ".quilltap", "conversations");
fs.mkdirSync(store, { recursive: true, mode: 0o700 });
fs.chmodSync(path.join(dirs.home, ".quilltap"), 0o700);
for (const [id, title, at] of [
  ["conv_0000000a", "small a", 10],
  ["conv_0000000b", "small b", 20],
]) {
  const message = (n, role, text) => ({
    id: `${id}_${n}`,
    role,
    text,
    source: null,
    commandId: null,
    createdAtMs: 1767605400000 + n,
  });
  const record = {
    id,
    agentId: "opencode",
    title,
    titleSource: "auto",
    createdAtMs: 1767605400000 + at,
    updatedAtMs: 1767605400000 + at + 2,
    archived: false,
    isPinned: false,
    modelOverride: null,
    modelProviderOverride: null,
    workdirOverride: null,
    approvalMode: null,
    latestCommandId: null,
    messages: [
      message(1, "user", `${title} first`),
      message(2, "assistant", "ok"),
    ],
  };
  fs.writeFileSync(path.join(store, `${id}.json`), JSON.stringify(record), {
    mode: 0o600,
  });
}

const pause = (ms) => new Promise((resume) => setTimeout(resume, ms));

// PSS of one process in MB, 0 when it is gone.
function pssMb(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

// What a process holds (PSS) by kind of mapping: files by their access, anonymous memory by
// the size class of its mappings (an allocator's own pages, or large blocks mapped each alone).
function mappingsOf(pid) {
  const kinds = {};
  let head = "";
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      head = line;
    }
    const pss = Number(/^Pss:\s+(\d+)/.exec(line)?.[1] ?? 0);
    if (pss > 0) {
      const [range, perms, , , , file] = head.split(/\s+/);
      const [from, to] = range.split("-").map((x) => parseInt(x, 16));
      const size = to - from;
      const kind = file
        ? `file ${perms}`
        : `anon ${perms} ${size >= 1 << 20 ? `${size >> 20} MiB` : `${size >> 10} KiB`}`;
      kinds[kind] = (kinds[kind] ?? 0) + pss;
    }
  }
  const top = Object.entries(kinds)
    .sort((x, y) => y[1] - x[1])
    .slice(0, 8)
    .map(([kind, kb]) => `${(kb / 1024).toFixed(0)} MB ${kind}`);
  return `  pid ${pid} PSS ${pssMb(pid).toFixed(0)} MB:\n    ${top.join("\n    ")}`;
}

function processes() {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      out.push({ pid: Number(pid), ppid, cmd });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

function descendants(root) {
  const all = processes();
  const found = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!found.has(p.pid) && found.has(p.ppid)) {
        found.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => found.has(p.pid) && p.pid !== root);
}

// Chromium through playwright-core.
async function chromiumEngine() {
  const context = await launchBrowser(dirs.root, {
    viewport: { width: WIDTH, height: HEIGHT },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    name: "Chromium",
    goto: (url) => page.goto(url),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    clickComposer: () => page.locator("main textarea").click(),
    press: (key) =>
      page.keyboard.press(
        key === "Enter" ? "Enter" : `Key${key.toUpperCase()}`,
      ),
    async rendererMb() {
      const cdp = await context.newCDPSession(page);
      await cdp.send("HeapProfiler.collectGarbage");
      if (process.env.QUILLTAP_BENCH_MEMORY) {
        const heap = await cdp.send("Runtime.getHeapUsage");
        const dom = await cdp.send("Memory.getDOMCounters");
        const workers = await Promise.all(
          page.workers().map((w) =>
            w.evaluate(() => performance.memory?.usedJSHeapSize ?? -1),
          ),
        );
        console.log(
          `  page heap ${(heap.usedSize / 1048576).toFixed(0)} of ${(heap.totalSize / 1048576).toFixed(0)} MB, ${dom.nodes} nodes, workers ${workers.map((b) => (b / 1048576).toFixed(0)).join(",")} MB`,
        );
        for (const p of processes()) {
          if (p.cmd.includes("--type=renderer") && p.cmd.includes(dirs.root)) {
            console.log(mappingsOf(p.pid));
          }
        }
      }
      await cdp.detach();
      await pause(500);
      let best = 0;
      for (const p of processes()) {
        if (p.cmd.includes("--type=renderer") && p.cmd.includes(dirs.root)) {
          best = Math.max(best, pssMb(p.pid));
        }
      }
      return best;
    },
    // QUILLTAP_BENCH_PROFILE=1: where the page's time goes (self time by function).
    async profileStart() {
      this.cdp = await context.newCDPSession(page);
      if (process.env.QUILLTAP_BENCH_PROFILE === "trace") {
        this.events = [];
        this.cdp.on("Tracing.dataCollected", (d) =>
          this.events.push(...d.value),
        );
        this.traced = new Promise((resume) =>
          this.cdp.once("Tracing.tracingComplete", resume),
        );
        await this.cdp.send("Tracing.start", {
          categories: process.env.QUILLTAP_BENCH_TRACE_CATEGORIES ?? "devtools.timeline,blink",
          transferMode: "ReportEvents",
        });
        return;
      }
      await this.cdp.send("Profiler.enable");
      await this.cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await this.cdp.send("Profiler.start");
    },
    async profileStop(what) {
      if (this.events) {
        await this.cdp.send("Tracing.end");
        await this.traced;
        if (process.env.QUILLTAP_BENCH_TRACE_DIR) {
          fs.mkdirSync(process.env.QUILLTAP_BENCH_TRACE_DIR, { recursive: true });
          fs.writeFileSync(
            path.join(
              process.env.QUILLTAP_BENCH_TRACE_DIR,
              `${what.replace(/[^a-z0-9]+/gi, "-")}.json`,
            ),
            JSON.stringify(this.events),
          );
        }
        const main = this.events.find(
          (e) => e.name === "thread_name" && e.args?.name === "CrRendererMain",
        );
        const total = new Map();
        const longest = new Map();
        for (const e of this.events) {
          if (e.ph === "X" && e.tid === main?.tid && e.pid === main?.pid) {
            total.set(e.name, (total.get(e.name) ?? 0) + (e.dur ?? 0));
            longest.set(e.name, Math.max(longest.get(e.name) ?? 0, e.dur ?? 0));
          }
        }
        console.log(
          `trace of ${what} (main thread, inclusive total / longest):`,
        );
        for (const [name, us] of [...total]
          .sort((a, b) => b[1] - a[1])
          .slice(0, 25)) {
          console.log(
            `  ${(us / 1000).toFixed(0).padStart(7)} ms ${((longest.get(name) ?? 0) / 1000).toFixed(0).padStart(6)} ms  ${name}`,
          );
        }
        this.events = null;
        await this.cdp.detach();
        return;
      }
      const { profile } = await this.cdp.send("Profiler.stop");
      await this.cdp.detach();
      const dt = new Map();
      profile.samples.forEach((id, i) =>
        dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)),
      );
      const self = new Map();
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
    },
    screenshot: (file) => page.screenshot({ path: file }),
    close: () => context.close(),
  };
}

// A function's source as an expression: a method's shorthand (`name() {}`) becomes a function.
function asExpression(fn) {
  const source = fn.toString();
  return /^(async\s+)?(?!function\b)[A-Za-z_$][\w$]*\s*\(/.test(source)
    ? source.replace(/^(async\s+)?/, "$1function ")
    : source;
}

// A browser through its WebDriver: the MiniBrowser of libwebkit2gtk through WebKitWebDriver
// (needs a display: bench/ui_patterns.sh gives it an Xvfb of its own), or Chromium through
// ChromeDriver, which, unlike playwright, leaves DevTools' network agent off: that agent keeps
// every response body the page reads (up to 200 MB in the renderer), which is the harness's
// memory, not the page's.
async function webkitEngine() {
  // The browser paints as the real window does on this machine: without a GPU the window
  // paints without compositing, and its script engine sizes its heap as on a machine of 256 MB
  // (see the GTK shell).
  const gpu =
    fs.existsSync("/dev/dri") &&
    fs.readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
  const env = { JSC_forceRAMSize: "268435456", ...process.env };
  return webdriverEngine({
    name: "WebKitGTK",
    driver: "/usr/bin/WebKitWebDriver",
    env: gpu ? env : { ...env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
    capabilities: {
      "webkitgtk:browserOptions": {
        binary: "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
        args: ["--automation", `--geometry=${WIDTH}x${HEIGHT}`],
      },
    },
    renderer: (cmd) => cmd.includes("WebKitWebProcess"),
  });
}

async function chromedriverEngine() {
  return webdriverEngine({
    name: "Chromium",
    driver: "/usr/bin/chromedriver",
    env: process.env,
    capabilities: {
      browserName: "chrome",
      "goog:chromeOptions": {
        binary: "/usr/bin/chromium",
        args: [
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          `--user-data-dir=${path.join(dirs.root, "profile")}`,
          `--window-size=${WIDTH},${HEIGHT}`,
          "--lang=en-US",
          // So the memory is read after a full collection, as through playwright.
          "--js-flags=--expose-gc",
        ],
      },
    },
    renderer: (cmd) => cmd.includes("--type=renderer"),
  });
}

async function webdriverEngine({ name, driver: binary, env, capabilities, renderer }) {
  const port = 4600 + Math.floor(Math.random() * 1000);
  const driver = spawn(binary, [`--port=${port}`], {
    stdio: ["ignore", "ignore", "ignore"],
    env,
  });
  const url = `http://127.0.0.1:${port}`;
  async function wd(method, route, body) {
    const response = await fetch(url + route, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) {
      throw new Error(
        `${route}: ${JSON.stringify(reply.value).slice(0, 2000)}`,
      );
    }
    return reply.value;
  }
  await until("the WebKit driver", () =>
    fetch(`${url}/status`).then(
      () => true,
      () => false,
    ),
  );
  const session = await wd("POST", "/session", {
    capabilities: {
      alwaysMatch: { ...capabilities, timeouts: { script: 300_000 } },
    },
  });
  const at = `/session/${session.sessionId}`;
  await wd("POST", `${at}/window/rect`, { width: WIDTH, height: HEIGHT });
  return {
    name,
    goto: (to) => wd("POST", `${at}/url`, { url: to }),
    evaluate: (fn, arg) =>
      wd("POST", `${at}/execute/sync`, {
        script: `return (${asExpression(fn)})(arguments[0]);`,
        args: [arg ?? null],
      }),
    // A real click: the window takes the keyboard focus only from one.
    async clickComposer() {
      const found = await wd("POST", `${at}/element`, {
        using: "css selector",
        value: "main textarea",
      });
      await wd("POST", `${at}/element/${Object.values(found)[0]}/click`, {});
    },
    press: (key) =>
      wd("POST", `${at}/actions`, {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: [
              { type: "keyDown", value: key === "Enter" ? "\uE007" : key },
              { type: "keyUp", value: key === "Enter" ? "\uE007" : key },
            ],
          },
        ],
      }),
    async rendererMb() {
      await this.evaluate(() => (typeof gc === "function" ? (gc(), true) : false));
      await pause(500);
      let best = 0;
      for (const p of descendants(driver.pid)) {
        if (renderer(p.cmd) && process.env.QUILLTAP_BENCH_MEMORY) {
          console.log(mappingsOf(p.pid));
        }
        if (renderer(p.cmd)) {
          best = Math.max(best, pssMb(p.pid));
        }
      }
      return best;
    },
    async screenshot(file) {
      fs.writeFileSync(
        file,
        Buffer.from(await wd("GET", `${at}/screenshot`), "base64"),
      );
    },
    async close() {
      await wd("DELETE", at).catch(() => undefined);
      driver.kill();
    },
  };
}

// In the page: the frame-gap watch, the keystroke watch, the composer and the sidebar.
const page = {
  start() {
    window.__bench = { last: performance.now(), max: 0, on: true, keys: [] };
    const tick = (now) => {
      const b = window.__bench;
      b.max = Math.max(b.max, now - b.last);
      b.last = now;
      if (b.on) {
        requestAnimationFrame(tick);
      }
    };
    requestAnimationFrame(tick);
    // On the document, so a composer drawn anew is still watched.
    if (!window.__benchWatch) {
      window.__benchWatch = true;
      const typed = (e) => e.target instanceof HTMLTextAreaElement;
      document.addEventListener(
        "keydown",
        (e) => typed(e) && (window.__keyDown = e.timeStamp),
        { capture: true },
      );
      document.addEventListener(
        "input",
        (e) => {
          if (!typed(e)) {
            return;
          }
          // Until the frame after the one that drew the key: the page has painted it and
          // (in WebKit) the window has taken that paint. From the key's own time stamp, which
          // the browser gives the event when it makes it, so the driver's round trip is not
          // in it.
          const from = window.__keyDown;
          requestAnimationFrame(() =>
            requestAnimationFrame((drawn) =>
              window.__bench?.keys.push(drawn - from),
            ),
          );
        },
        { capture: true },
      );
    }
  },
  stop() {
    const b = window.__bench;
    b.on = false;
    return { max: b.max, keys: b.keys };
  },
  // Sets the composer's text as typing would, and puts the caret there.
  fill(text) {
    const area = document.querySelector("main textarea");
    const set = Object.getOwnPropertyDescriptor(
      HTMLTextAreaElement.prototype,
      "value",
    ).set;
    set.call(area, text);
    area.dispatchEvent(new Event("input", { bubbles: true }));
    area.focus();
    return true;
  },
  clickButton(name) {
    const button = [...document.querySelectorAll("button")].find(
      (b) =>
        b.getAttribute("aria-label") === name || b.textContent.trim() === name,
    );
    button?.click();
    return Boolean(button);
  },
  // From a click on a sidebar row until `shown` is in the chat or its heading, in ms.
  switchTo([title, shown]) {
    return new Promise((resolve) => {
      const button = [...document.querySelectorAll("aside button[title]")].find(
        (b) => b.getAttribute("title") === title,
      );
      const start = performance.now();
      button.click();
      const check = () => {
        const list = document.querySelector("[data-testid=message-list]");
        const heading = [...document.querySelectorAll("h1, h2")].some(
          (h) => h.textContent === shown,
        );
        if (heading || (list && list.textContent.includes(shown))) {
          requestAnimationFrame(() => resolve(performance.now() - start));
        } else if (performance.now() - start > 20_000) {
          resolve(Infinity);
        } else {
          requestAnimationFrame(check);
        }
      };
      check();
    });
  },
  // Whether the page draws frames (a window not yet shown draws none).
  drawing() {
    return new Promise((resolve) => {
      const late = setTimeout(() => resolve(false), 1000);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          clearTimeout(late);
          resolve(true);
        }),
      );
    });
  },
  canSend() {
    const send = document.querySelector("button[aria-label='Send']");
    return send !== null && !send.disabled;
  },
  has(text) {
    return document.body.textContent.includes(text);
  },
  terminalOpen() {
    return document.querySelector("[data-testid=terminal-panel]") !== null;
  },
};

const results = [];
function row(pattern, reply, what, value, unit, goal) {
  const met = value <= goal;
  results.push(met);
  console.log(
    `ROW ${ENGINE} ${pattern}, ${reply}: ${what}: ${value.toFixed(1)} ${unit} | goal <= ${goal} ${unit}: ${met ? "met" : "NOT met"}`,
  );
}

let engine;
let context;
try {
  const base = await launchApp(dirs);
  engine =
    ENGINE === "webkit"
      ? await webkitEngine()
      : process.env.QUILLTAP_BENCH_PROFILE
        ? await chromiumEngine()
        : await chromedriverEngine();
  context = engine;
  await engine.goto(`${base}/#token=${token}`);
  await until("the token to be taken", () =>
    engine.evaluate(() => location.hash === ""),
  );
  await engine.evaluate(() => {
    localStorage.setItem("quilltap.setup.completed", "1");
    localStorage.setItem("quilltap.langMode", "en");
    return true;
  });
  await engine.goto("about:blank");
  await engine.goto(`${base}/#token=${token}`);
  await until("the page", () => engine.evaluate(page.has, "New Chat"));
  await until("the sidebar", () => engine.evaluate(page.has, "small a"));
  await engine.clickComposer();
  await until("the page to draw frames", () => engine.evaluate(page.drawing));
  console.log(`engine ${engine.name}; viewport ${WIDTH}x${HEIGHT}`);
  const empty = await engine.rendererMb();
  console.log(`renderer memory with an empty chat: ${empty.toFixed(1)} MB`);

  for (const name of chosen) {
    const pattern = PATTERNS[name];
    console.log(
      `pattern ${name}: ${pattern.lines.length} lines, ${pattern.bytes} bytes`,
    );
    await engine.evaluate(page.clickButton, "New Chat");
    if (!(await engine.evaluate(page.terminalOpen))) {
      await engine.evaluate(page.clickButton, "Terminal output");
    }
    const title = `stream ${name}: reply 1`;
    for (let n = 1; n <= 3; n++) {
      const prompt = `stream ${name}: reply ${n}`;
      await engine.evaluate(page.fill, prompt);
      await engine.clickComposer();
      await until("the composer to take a message", () =>
        engine.evaluate(page.canSend),
      );
      const profiling =
        process.env.QUILLTAP_BENCH_PROFILE && engine.profileStart;
      if (profiling) {
        await engine.profileStart();
      }
      await engine.evaluate(page.start);
      await engine.press("Enter");
      // Keystrokes while the reply arrives and for a while after.
      let stored = false;
      let storedAt = Infinity;
      const typing = (async () => {
        while (Date.now() < storedAt + AFTER_MS) {
          await pause(150);
          await engine.press("x");
        }
      })();
      await until(
        `reply ${n} of ${name}`,
        async () => {
          const list =
            (await invoke("list_conversations", { includeArchived: true }))
              .ok ?? [];
          const made = list.find((c) => c.title === title);
          stored =
            made && made.latestCommandId === null && made.messageCount >= 2 * n;
          return stored;
        },
        300_000,
      );
      storedAt = Date.now();
      await typing;
      const watched = await engine.evaluate(page.stop);
      if (profiling) {
        await engine.profileStop(`${name}, reply ${n}`);
      }
      const slowest = Math.max(0, ...watched.keys);
      const shots = process.env.QUILLTAP_BENCH_SCREENSHOTS;
      if (shots) {
        fs.mkdirSync(shots, { recursive: true });
        await engine.screenshot(
          path.join(shots, `${ENGINE}-${name.replace(" ", "-")}-${n}.png`),
        );
      }
      await engine.evaluate(page.fill, "");
      const memory = await engine.rendererMb();
      const away = await engine.evaluate(page.switchTo, [
        "small a",
        "small a first",
      ]);
      await engine.evaluate(page.switchTo, [title, title]);
      console.log(
        `  reply ${n}: longest frame gap ${watched.max.toFixed(0)} ms, ${watched.keys.length} keys (slowest ${slowest.toFixed(0)} ms), switch ${away.toFixed(0)} ms, renderer ${memory.toFixed(0)} MB`,
      );
      if (n === 2) {
        continue;
      }
      const reply = n === 1 ? "fresh chat" : "third reply";
      row(
        name,
        reply,
        "longest gap between frames",
        watched.max,
        "ms",
        GOALS.gap,
      );
      row(name, reply, "slowest keystroke meanwhile", slowest, "ms", GOALS.key);
      row(name, reply, "switch to another chat", away, "ms", GOALS.switch);
      row(
        name,
        reply,
        "renderer memory (PSS) with it open",
        memory,
        "MB",
        GOALS.memory,
      );
    }
  }
  const missed = results.filter((met) => !met).length;
  console.log(
    `${ENGINE}: ${results.length - missed} of ${results.length} goals met`,
  );
} finally {
  await shutDown(context, dirs.root);
}
