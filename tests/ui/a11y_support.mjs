// What the accessibility and keyboard tests share: axe-core (the page's devDependency) run in a
// page, the page's own texts by key for either language, a fake agent whose replies the tests
// choose, and screenshots.
// Environment: QUILLTAP_UI_DIR (ui/), QUILLTAP_UI_SHOTS.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fakeAgent } from "./support.mjs";

const require = createRequire(path.join(process.env.QUILLTAP_UI_DIR, "package.json"));
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
export const axeVersion = require("axe-core/package.json").version;

export const SIZES = [
  { width: 1280, height: 800 },
  { width: 768, height: 600 },
];

// Rules that fail a view whatever impact axe gives them: labelled form controls, one landmark
// per purpose, content inside landmarks, headings in order.
export const STRICT_RULES = ["label", "landmark-unique", "region", "heading-order"];

// The page's texts by key, read from its string tables (one "key": "text" pair a line, or the
// text on the next line).
export function texts(lang) {
  const file = path.join(process.env.QUILLTAP_UI_DIR, "src", "strings", `${lang}.ts`);
  const out = {};
  const pair = /^\s*"?([\w.]+)"?:\s*"((?:[^"\\]|\\.)*)",?\s*$/;
  const lines = fs.readFileSync(file, "utf8").split("\n");
  for (let i = 0; i < lines.length; i++) {
    const joined = /:\s*$/.test(lines[i]) ? `${lines[i]} ${lines[i + 1]?.trim()}` : lines[i];
    const m = pair.exec(joined);
    if (m) {
      out[m[1]] = JSON.parse(`"${m[2]}"`);
    }
  }
  return new Proxy(out, {
    get(table, key) {
      if (!(key in table)) {
        throw new Error(`no text ${String(key)} in ${lang}`);
      }
      return table[key];
    },
  });
}

// One axe-core pass over the page (every rule axe runs by default, and the check that a
// control's name holds its visible text). Resolves with the hits that fail the view and the
// nodes whose contrast axe could not decide.
export async function axe(page) {
  await popupsSettled(page);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    // Evaluated through the browser's protocol: the page's policy allows no inline script.
    await page.evaluate(axeSource);
  }
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      resultTypes: ["violations", "incomplete"],
      rules: { "label-content-name-mismatch": { enabled: true } },
    }),
  );
  const failing = result.violations
    .filter((v) => v.impact === "critical" || v.impact === "serious" || STRICT_RULES.includes(v.id))
    .map((v) => ({
      rule: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1).join(" ")}`),
    }));
  const undecided = result.incomplete
    .filter((v) => v.id === "color-contrast")
    .flatMap((v) =>
      v.nodes.map((n) => ({
        target: n.target.join(" "),
        why: n.any.map((c) => c.message).join(" "),
      })),
    );
  return { failing, undecided };
}

export function shotPath(name) {
  return path.join(process.env.QUILLTAP_UI_SHOTS, `${name}.png`);
}

// Resolves once the popups have finished their entrance.
export function popupsSettled(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.animationName === "composer-popup-in")
        .map((a) => a.finished),
    ),
  );
}

// A screenshot once the popups have finished their entrance.
export async function shot(page, name) {
  await popupsSettled(page);
  await page.screenshot({ path: shotPath(name) });
}

// The reply the fake OpenCode gives: markdown with a task list, a table, code, a link and a
// quotation, headings in order.
export const REPLY = [
  "## Plan",
  "",
  "Read the [guide](https://example.com/docs) first, then run `make`.",
  "",
  "- [x] build the page",
  "- [ ] write the notes",
  "",
  "### Steps",
  "",
  "| step | state |",
  "| --- | --- |",
  "| build | ok |",
  "",
  "```ts",
  "const answer: number = 42;",
  "```",
  "",
  "> Checked on the test machine.",
  "",
  "Done.",
];

// OpenCode and Claude Code in `bin`. OpenCode answers a prompt holding "long" with 400
// numbered paragraphs, "slow" only once `<root>/release` exists, "fail" with an error exit,
// anything else with REPLY.
export function writeAgents(dirs) {
  const reply = path.join(dirs.root, "reply.md");
  fs.writeFileSync(reply, REPLY.join("\n") + "\n");
  const long = path.join(dirs.root, "long.md");
  const paragraphs = [];
  for (let i = 1; i <= 400; i++) {
    paragraphs.push(`Paragraph ${i} of the long reply, with enough words to fill a line.`, "");
  }
  paragraphs.push("The end of the long reply.");
  fs.writeFileSync(long, paragraphs.join("\n") + "\n");
  const release = path.join(dirs.root, "release");
  fakeAgent(
    dirs.bin,
    "opencode",
    "1.4.2",
    [
      `for prompt; do :; done`,
      `case "$prompt" in`,
      `  *long*) cat '${long}' ;;`,
      `  *slow*) i=0; while [ ! -e '${release}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; cat '${reply}' ;;`,
      `  *fail*) echo 'the agent stopped' >&2; exit 3 ;;`,
      `  *) cat '${reply}' ;;`,
      `esac`,
    ].join("\n"),
  );
  fakeAgent(dirs.bin, "claude", "2.1.0 (Claude Code)");
  // OpenCode has a model of its own, so the wizard's models step can continue at once.
  const config = path.join(dirs.home, ".config", "opencode", "opencode.json");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(
    config,
    JSON.stringify({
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
  return { release };
}
