// The memory of the real window: the built binary with its GTK shell (on the display the caller
// gives, see bench/ui_patterns.sh) and its test bridge, a fake OpenCode whose reply is 16,000
// lines in one write. Prints the PSS (smaps_rollup) of the process tree and of the web process
// with an empty chat, with the long chat open (a send through the bridge opens it in the
// window), and after the window has been hidden for 60 s. One ROW line per figure.
// Environment: QUILLTAP_BINARY, QUILLTAP_UI_DIR; QUILLTAP_BENCH_HIDDEN_S (60),
// QUILLTAP_BENCH_SCREENSHOTS; WebKit's own variables (WEBKIT_*, JSC_*, ...) reach the window.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const HIDDEN_S = Number(process.env.QUILLTAP_BENCH_HIDDEN_S ?? 60);
const token = randomBytes(24).toString("hex");
const root = fs.mkdtempSync(path.join(os.tmpdir(), "quilltap-window-memory-"));
const home = path.join(root, "home");
const bin = path.join(root, "bin");
const run = path.join(root, "run");
for (const dir of [home, bin, run]) {
  fs.mkdirSync(dir, { mode: 0o700 });
}
const pause = (ms) => new Promise((resume) => setTimeout(resume, ms));

const lines = [];
for (let s = 0; lines.length < 16_000; s++) {
  lines.push(
    `## Step ${s}`,
    "",
    `Prose of step ${s} with \`code_${s}\` and **bold**.`,
    "",
  );
  lines.push("```ts");
  for (let i = 0; i < 24; i++) {
    lines.push(
      `export const v${s}_${i} = compute(${i}, ${s}); // keeps the old value`,
    );
  }
  lines.push("```", "");
}
lines.length = 16_000;
fs.writeFileSync(path.join(root, "reply.md"), lines.join("\n") + "\n");
const agent = path.join(bin, "opencode");
fs.writeFileSync(
  agent,
  [
    "#!/bin/sh",
    'if [ "$1" = --version ]; then echo 1.4.2; exit 0; fi',
    `exec cat '${path.join(root, "reply.md")}'`,
  ].join("\n") + "\n",
);
fs.chmodSync(agent, 0o755);

let log = "";
const app = spawn(process.env.QUILLTAP_BINARY, [], {
  env: {
    HOME: home,
    XDG_RUNTIME_DIR: run,
    PATH: [bin, "/usr/bin", "/bin"].join(":"),
    DISPLAY: process.env.DISPLAY,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
    QUILLTAP_LOG: "info",
    QUILLTAP_TEST_BRIDGE_TOKEN: token,
    QUILLTAP_TEST_BRIDGE_PORT: "0",
    // WebKit's and the graphics stack's own tuning variables, for trying them out.
    ...Object.fromEntries(
      Object.entries(process.env).filter(([name]) =>
        /^(WEBKIT_|JSC_|LIBGL_|GALLIUM_|MESA_|MALLOC_)/.test(name),
      ),
    ),
  },
  stdio: ["ignore", "ignore", "pipe"],
});
app.stderr.on("data", (chunk) => (log += chunk));

async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}\n${log.slice(-3000)}`);
    }
    await pause(200);
  }
}

let base;
async function invoke(command, args = {}) {
  const response = await fetch(`${base}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  return response.json();
}

function processes() {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      out.push({
        pid: Number(pid),
        ppid: Number(stat.slice(close + 2).split(" ")[1]),
        name: stat.slice(stat.indexOf("(") + 1, close),
      });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

function pssMb(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

// The binary and every process under it (the agent runs excepted: none runs while measured).
function tree() {
  const all = processes();
  const found = new Set([app.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!found.has(p.pid) && found.has(p.ppid)) {
        found.add(p.pid);
        grew = true;
      }
    }
  }
  const members = all.filter((p) => found.has(p.pid));
  const web = members.filter((p) => p.name.startsWith("WebKitWebProces"));
  return {
    held: web.map((p) => breakdown(p.pid)).join("; "),
    total: members.reduce((sum, p) => sum + pssMb(p.pid), 0),
    web: web.reduce((sum, p) => sum + pssMb(p.pid), 0),
    names: members
      .map((p) => `${p.name} ${pssMb(p.pid).toFixed(0)}`)
      .join(", "),
  };
}

// What the web process holds: its PSS summed by kind of mapping (the heap and other anonymous
// memory, the graphics drivers, WebKit's own library, the other libraries, shared memory).
function breakdown(pid) {
  let smaps;
  try {
    smaps = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return "gone";
  }
  const kinds = new Map();
  let kind = "";
  for (const line of smaps.split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1];
      kind =
        name === "" || name.startsWith("[heap") || name.startsWith("[anon")
          ? "anonymous"
          : name.startsWith("[stack")
            ? "stacks"
            : /\/dev\/dri|libgallium|libLLVM|mesa|libGL|libEGL|libgbm|dri\//.test(
                  name,
                )
              ? "graphics drivers"
              : /libwebkit|libjavascriptcore/.test(name)
                ? "WebKit libraries"
                : /memfd:|\/dev\/shm|SYSV/.test(name)
                  ? "shared memory"
                  : name.includes(".so")
                    ? "other libraries"
                    : `other files`;
      continue;
    }
    const pss = /^Pss:\s+(\d+)/.exec(line);
    if (pss) {
      kinds.set(kind, (kinds.get(kind) ?? 0) + Number(pss[1]) / 1024);
    }
  }
  return [...kinds]
    .sort((a, b) => b[1] - a[1])
    .map(([k, mb]) => `${k} ${mb.toFixed(1)}`)
    .join(", ");
}

// QUILLTAP_BENCH_SCREENSHOTS=<folder>: a picture of the screen at each figure, to see that the
// window draws the page.
function screenshot(name) {
  const folder = process.env.QUILLTAP_BENCH_SCREENSHOTS;
  if (folder) {
    fs.mkdirSync(folder, { recursive: true });
    spawnSync("import", ["-window", "root", path.join(folder, `${name}.png`)]);
  }
}

function row(what, figure, goal) {
  const met =
    goal === undefined ? "printed" : figure <= goal ? "met" : "NOT met";
  console.log(
    `ROW window ${what}: ${figure.toFixed(1)} MB | goal ${goal === undefined ? "none" : `<= ${goal} MB`}: ${met}`,
  );
}

try {
  const port = await until(
    "the bridge",
    () => /test bridge listening on 127\.0\.0\.1:(\d+)/.exec(log)?.[1],
  );
  base = `http://127.0.0.1:${port}`;
  await until("agent discovery", async () =>
    (await invoke("get_status")).ok?.agents?.some(
      (a) => a.id === "opencode" && a.installed,
    ),
  );
  await until("the web process", () => tree().web > 0);
  // The page's start-up reads and the first paint settle.
  await pause(8_000);
  // The first-run wizard covers the chat (the window's local storage cannot be preset): a click
  // on its "Skip for Now", at its place in the 900x670 window, puts it away.
  const window = spawnSync("xdotool", [
    "search",
    "--onlyvisible",
    "--name",
    "^QuillTap$",
  ])
    .stdout?.toString()
    .trim()
    .split("\n")[0];
  if (window) {
    spawnSync("xdotool", [
      "mousemove",
      "--window",
      window,
      "455",
      "452",
      "click",
      "1",
    ]);
    await pause(3_000);
  }
  const empty = tree();
  screenshot("empty-chat");
  console.log(`empty chat: ${empty.names}`);
  console.log(`  web process holds (MB): ${empty.held}`);
  row("process tree with an empty chat", empty.total);
  row("web process with an empty chat", empty.web, 200);

  const id = (
    await invoke("send_command", {
      text: "the long reply",
      conversationId: null,
      workdir: null,
      approvalMode: null,
    })
  ).ok;
  await until(
    "the stored reply",
    async () => {
      const list =
        (await invoke("list_conversations", { includeArchived: true })).ok ??
        [];
      const made = list.find((c) => c.id === id);
      return made && made.latestCommandId === null && made.messageCount >= 2;
    },
    120_000,
  );
  await pause(8_000);
  const open = tree();
  screenshot("long-chat");
  console.log(`16,000-line chat open: ${open.names}`);
  console.log(`  web process holds (MB): ${open.held}`);
  row("process tree with the 16,000-line chat open", open.total);
  row("web process with the 16,000-line chat open", open.web, 280);

  const hidden = await invoke("plugin:window|close", { label: "main" });
  if (hidden.err) {
    throw new Error(`the window did not hide: ${hidden.err}`);
  }
  await pause(HIDDEN_S * 1000);
  const after = tree();
  console.log(`hidden ${HIDDEN_S} s: ${after.names}`);
  console.log(`  web process holds (MB): ${after.held}`);
  row(`process tree after ${HIDDEN_S} s hidden`, after.total);
  row(`web process after ${HIDDEN_S} s hidden`, after.web);
  if (after.web === 0) {
    console.log("the web process is gone while hidden");
  }
} finally {
  if (app.exitCode === null) {
    const exited = new Promise((resume) => app.once("exit", resume));
    await fetch(`${base}/tray/quit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    }).catch(() => undefined);
    const timer = setTimeout(() => app.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  }
  fs.rmSync(root, {
    recursive: true,
    force: true,
    maxRetries: 20,
    retryDelay: 100,
  });
}
