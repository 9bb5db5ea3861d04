import { describe, expect, it } from "vitest";
import { ReplyReader } from "./bridge";
import { TerminalReplyReader } from "./terminal-reply";

interface Line {
  id: number;
  text: string;
  type: string;
}

function lines(from: number, to: number, text = (id: number) => `line ${id}`): Line[] {
  const out: Line[] = [];
  for (let id = from; id < to; id++) {
    out.push({ id, text: text(id), type: id % 5 === 0 ? "system" : "normal" });
  }
  return out;
}

function terminal(agentId: string, outputLines: Line[], status = "running") {
  return { agentId, agentName: agentId.toUpperCase(), outputLines, status };
}

const bytes = (text: string) => new TextEncoder().encode(text);
const reply = (value: unknown) => bytes(`{"ok":${JSON.stringify(value)}}`);

// Which lines of `read` are the very objects of `before` (by agent and id).
function reused(before: unknown, read: unknown): string[] {
  const held = new Map<string, unknown>();
  for (const t of before as ReturnType<typeof terminal>[]) {
    for (const line of t.outputLines) {
      held.set(`${t.agentId}/${line.id}`, line);
    }
  }
  const out: string[] = [];
  for (const t of read as ReturnType<typeof terminal>[]) {
    for (const line of t.outputLines) {
      if (held.get(`${t.agentId}/${line.id}`) === line) {
        out.push(`${t.agentId}/${line.id}`);
      }
    }
  }
  return out;
}

const odd = (id: number) =>
  `"quoted" \\ back\\\\slash, ] } { \u00e9\u4e2d\ud83d\ude00 \n tab\t ${id}`;

describe("a terminal reply read against the last one", () => {
  // Each step: the terminals the core answers, and the lines of the step before that come back
  // as the objects read then.
  const steps: [string, unknown[], string[]][] = [
    ["first read", [terminal("a", lines(0, 4, odd)), terminal("b", lines(0, 2))], []],
    [
      "lines appended, the oldest dropped, a status changed",
      [terminal("a", lines(2, 6, odd), "idle"), terminal("b", lines(0, 2))],
      ["a/2", "a/3", "b/0", "b/1"],
    ],
    [
      "agents in another order",
      [terminal("b", lines(0, 3)), terminal("a", lines(2, 6, odd), "idle")],
      ["b/0", "b/1", "a/2", "a/3", "a/4", "a/5"],
    ],
    [
      "cleared and counted from 0 again, one id kept with another text",
      [terminal("b", lines(0, 3)), terminal("a", [{ id: 3, text: "other", type: "normal" }])],
      ["b/0", "b/1", "b/2"],
    ],
    [
      "a line in the middle changed",
      [
        terminal("b", [...lines(0, 1), { id: 1, text: "changed", type: "normal" }, ...lines(2, 3)]),
        terminal("a", [{ id: 3, text: "other", type: "normal" }]),
      ],
      ["b/0", "b/2", "a/3"],
    ],
    ["no terminals", [], []],
    ["a terminal with no lines", [terminal("a", [])], []],
    [
      "lines before their agent's id are read afresh",
      [{ outputLines: lines(0, 2), agentId: "a", status: "idle" }],
      [],
    ],
    [
      "one agent twice",
      [terminal("a", lines(0, 2)), terminal("a", lines(0, 3))],
      ["a/0", "a/1", "a/0", "a/1"],
    ],
    ["after it, nothing of that agent is matched", [terminal("a", lines(0, 2))], []],
    ["and then again", [terminal("a", lines(0, 3))], ["a/0", "a/1"]],
    [
      "lines of another shape",
      [terminal("a", [{ text: "no id", type: "normal" } as unknown as Line, ...lines(0, 2)])],
      ["a/0", "a/1"],
    ],
  ];

  it("reads each reply as JSON.parse would and keeps the unchanged lines", () => {
    const reader = new TerminalReplyReader();
    let before: unknown = [];
    for (const [name, terminals, kept] of steps) {
      const read = reader.read(reply(terminals));
      expect(read, name).not.toBeNull();
      expect(read?.value, name).toEqual(terminals);
      expect(JSON.stringify(read?.value), name).toBe(JSON.stringify(terminals));
      expect(reused(before, read?.value), name).toEqual(kept);
      before = read?.value;
    }
  });

  it("leaves bodies of another shape to be read whole, and forgets what it held", () => {
    const cases: [string, string][] = [
      ["an error", '{"err":"no terminals"}'],
      ["spaced out", JSON.stringify({ ok: [terminal("a", lines(0, 2))] }, null, 2)],
      ["more keys after the result", `{"ok":[],"more":1}`],
      ["a trailing comma", '{"ok":[{"agentId":"a",}]}'],
      ["cut off", '{"ok":[{"agentId":"a","outputLines":[{"id":0,"text":"x'],
      ["a bad literal", '{"ok":[{"agentId":tru}]}'],
      ["a prototype key", '{"ok":[{"__proto__":{"x":1}}]}'],
      ["not an object", '{"ok":[1]}'],
    ];
    for (const [name, body] of cases) {
      const reader = new TerminalReplyReader();
      const first = reader.read(reply([terminal("a", lines(0, 2))]));
      expect(reader.read(bytes(body)), name).toBeNull();
      const again = reader.read(reply([terminal("a", lines(0, 2))]));
      expect(reused(first?.value, again?.value), name).toEqual([]);
    }
  });

  it("matches only what the last read held, however long the reads before it were", () => {
    const reader = new TerminalReplyReader();
    const reads = [
      lines(0, 3000),
      lines(0, 5),
      lines(0, 3000),
      lines(2990, 5200),
      lines(5000, 5300),
    ];
    let before: unknown = [];
    const kept = reads.map((outputLines) => {
      const read = reader.read(reply([terminal("a", outputLines)]))?.value;
      expect(read).toEqual([terminal("a", outputLines)]);
      const count = reused(before, read).length;
      before = read;
      return count;
    });
    expect(kept).toEqual([0, 5, 5, 10, 200]);
  });

  it("reads spaces between the parts", () => {
    const body =
      ' {"ok": [ { "agentId" : "a" , "outputLines" : [ {"id":0,"text":"x","type":"normal"} , {"id":1,"text":"y","type":"normal"} ] } ] } ';
    const read = new TerminalReplyReader().read(bytes(body.trimStart()));
    expect(read?.value).toEqual(JSON.parse(body).ok);
  });

  it("serves the terminal replies of a transport, as bytes or as text", () => {
    const first = [terminal("a", lines(0, 3000))];
    const second = [terminal("a", lines(10, 3010))];
    for (const wrap of [(v: unknown) => reply(v), (v: unknown) => `{"ok":${JSON.stringify(v)}}`]) {
      const reader = new ReplyReader();
      const one = reader.open("get_terminal_state", {}, wrap(first));
      const two = reader.open("get_terminal_state", {}, wrap(second));
      expect(one).toEqual(first);
      expect(two).toEqual(second);
      expect(reused(one, two)).toHaveLength(2990);
      expect(() =>
        reader.open("get_terminal_state", {}, bytes(`{"err":"${"x".repeat(70_000)}"}`)),
      ).toThrow();
    }
  });
});
