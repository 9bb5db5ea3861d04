// The reply of get_terminal_state read against the one before it. A running agent's terminal is
// read again every second or two, and each time it brings up to 20,000 lines of which all but the
// newest were in the last reply: a line whose JSON is byte for byte the one read last time under
// the same agent and id is given back as the object read then, so a read parses and keeps only
// the lines that are new. What a read gives is always what JSON.parse would give (the same keys,
// in the same order); a body of another shape is left to the caller to read whole.

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const PREFIX = new TextEncoder().encode('{"ok":');
const LINE_ID = new TextEncoder().encode('{"id":');
const TEXT_KEY = new TextEncoder().encode(',"text":');
const TYPE_KEY = new TextEncoder().encode(',"type":');

// The body is not of the shape this reader walks: it is read whole instead.
class OtherShape extends Error {}

// One agent's lines as the last read found them: the first `count` of `ids`, `starts` and `ends`
// are their ids and where each one's JSON lay in that body, and `lines` the objects read from
// it. The typed lists are filled again at the read after next (see `spare`), so a read of
// 20,000 lines makes no new lists of them.
interface HeldLines {
  count: number;
  ids: Float64Array;
  starts: Int32Array;
  ends: Int32Array;
  lines: unknown[];
}

function heldLines(spare: HeldLines | undefined): HeldLines {
  if (spare) {
    spare.count = 0;
    spare.lines = [];
    return spare;
  }
  return {
    count: 0,
    ids: new Float64Array(1024),
    starts: new Int32Array(1024),
    ends: new Int32Array(1024),
    lines: [],
  };
}

// Appends a line's id and place, making the lists larger when they are full.
function addLine(into: HeldLines, id: number, start: number, end: number) {
  const at = into.count;
  if (at === into.ids.length) {
    const ids = new Float64Array(at * 2);
    const starts = new Int32Array(at * 2);
    const ends = new Int32Array(at * 2);
    ids.set(into.ids);
    starts.set(into.starts);
    ends.set(into.ends);
    into.ids = ids;
    into.starts = starts;
    into.ends = ends;
  }
  into.ids[at] = id;
  into.starts[at] = start;
  into.ends[at] = end;
  into.count = at + 1;
}

function isSpace(byte: number | undefined): boolean {
  return byte === 0x20 || byte === 0x0a || byte === 0x0d || byte === 0x09;
}

export class TerminalReplyReader {
  private body: Uint8Array | null = null;
  private held = new Map<string, HeldLines>();
  // The lists of the read before the last one, which nothing reads any more.
  private spare: HeldLines[] = [];
  private readonly decoder = new TextDecoder();

  // The reply's result, or null when the body is not a successful reply of the usual shape.
  read(body: Uint8Array): { value: unknown } | null {
    try {
      return { value: this.walk(body) };
    } catch (error) {
      if (!(error instanceof OtherShape)) {
        throw error;
      }
      this.body = null;
      this.held = new Map();
      this.spare = [];
      return null;
    }
  }

  private walk(b: Uint8Array): unknown {
    if (!startsWith(b, 0, PREFIX)) {
      throw new OtherShape();
    }
    let at = this.space(b, PREFIX.length);
    if (b[at] !== OPEN_ARRAY) {
      throw new OtherShape();
    }
    const terminals: unknown[] = [];
    const held = new Map<string, HeldLines>();
    const twice = new Set<string>();
    at = this.space(b, at + 1);
    if (b[at] === CLOSE_ARRAY) {
      at++;
    } else {
      for (;;) {
        at = this.separator(b, this.terminal(b, at, terminals, held, twice), CLOSE_ARRAY);
        if (b[at] === CLOSE_ARRAY) {
          at++;
          break;
        }
        at = this.space(b, at + 1);
      }
    }
    at = this.space(b, at);
    if (b[at] !== CLOSE_OBJECT || this.space(b, at + 1) !== b.length) {
      throw new OtherShape();
    }
    this.body = b;
    this.spare = [...this.held.values()].slice(0, 4);
    this.held = held;
    return terminals;
  }

  // One terminal object from `at`; returns where it ends.
  private terminal(
    b: Uint8Array,
    at: number,
    terminals: unknown[],
    held: Map<string, HeldLines>,
    twice: Set<string>,
  ): number {
    if (b[at] !== OPEN_OBJECT) {
      throw new OtherShape();
    }
    const record: Record<string, unknown> = {};
    let agentId: unknown = undefined;
    let kept: HeldLines | null = null;
    at = this.space(b, at + 1);
    if (b[at] === CLOSE_OBJECT) {
      terminals.push(record);
      return at + 1;
    }
    for (;;) {
      const keyEnd = this.skipString(b, at);
      const key = this.parse(b, at, keyEnd);
      if (typeof key !== "string" || key === "__proto__") {
        throw new OtherShape();
      }
      at = this.space(b, keyEnd);
      if (b[at] !== COLON) {
        throw new OtherShape();
      }
      at = this.space(b, at + 1);
      if (key === "outputLines" && b[at] === OPEN_ARRAY) {
        const before = typeof agentId === "string" ? this.held.get(agentId) : undefined;
        kept = heldLines(this.spare.pop());
        at = this.lines(b, at, before, kept);
        record[key] = kept.lines;
      } else {
        const end = this.skipValue(b, at);
        record[key] = this.parse(b, at, end);
        if (key === "agentId") {
          agentId = record[key];
        }
        at = end;
      }
      at = this.separator(b, at, CLOSE_OBJECT);
      if (b[at] === CLOSE_OBJECT) {
        at++;
        break;
      }
      at = this.space(b, at + 1);
    }
    // An agent that has two terminals in one reply is not matched next time.
    if (typeof agentId === "string") {
      if (held.has(agentId) || twice.has(agentId)) {
        held.delete(agentId);
        twice.add(agentId);
      } else if (kept && record.agentId === agentId) {
        held.set(agentId, kept);
      }
    }
    terminals.push(record);
    return at;
  }

  // The array of lines from `at` into `into`; returns where it ends. Where a line is one read
  // last time, the bytes from there on are compared with the last body in one sweep, and the
  // lines that lie whole in the equal stretch are taken as they were; the others are read
  // together, a run of them at a time.
  private lines(b: Uint8Array, at: number, before: HeldLines | undefined, into: HeldLines): number {
    const lines = into.lines;
    // The new lines not yet read: from `runFrom`, `run` of them.
    let runFrom = -1;
    let runTo = -1;
    let run = 0;
    const readRun = () => {
      if (run === 0) {
        return;
      }
      const read = this.parse(b, runFrom, runTo, true);
      if (!Array.isArray(read) || read.length !== run) {
        throw new OtherShape();
      }
      for (const line of read) {
        lines.push(line);
      }
      run = 0;
    };
    at = this.space(b, at + 1);
    if (b[at] === CLOSE_ARRAY) {
      return at + 1;
    }
    for (;;) {
      const id = lineId(b, at);
      const first = before && id >= 0 ? search(before, id) : -1;
      const kept = before && first >= 0 ? this.heldRun(before, first, b, at) : 0;
      if (kept > 0 && before) {
        readRun();
        const delta = at - (before.starts[first] ?? 0);
        for (let i = first; i < first + kept; i++) {
          lines.push(before.lines[i]);
          addLine(
            into,
            before.ids[i] ?? -1,
            (before.starts[i] ?? 0) + delta,
            (before.ends[i] ?? 0) + delta,
          );
        }
        at = (before.ends[first + kept - 1] ?? 0) + delta;
      } else {
        const end = this.skipLine(b, at, id);
        if (run === 0) {
          runFrom = at;
        }
        runTo = end;
        run++;
        addLine(into, id, at, end);
        at = end;
      }
      at = this.separator(b, at, CLOSE_ARRAY);
      if (b[at] === CLOSE_ARRAY) {
        break;
      }
      at = this.space(b, at + 1);
    }
    readRun();
    return at + 1;
  }

  // How many lines read last time follow on from `at` byte for byte, from the held line `first`
  // (the one with the id of the line at `at`): each counts while the bytes up to its end are
  // equal.
  private heldRun(before: HeldLines, first: number, b: Uint8Array, at: number): number {
    const old = this.body;
    if (!old) {
      return 0;
    }
    const from = before.starts[first] ?? 0;
    const count = before.count;
    const last = before.ends[count - 1] ?? 0;
    // The equal stretch, at most up to the end of the last held line.
    let same = 0;
    const most = Math.min(last - from, b.length - at);
    while (same < most && old[from + same] === b[at + same]) {
      same++;
    }
    // The held lines that end inside it.
    let low = first;
    let high = count - 1;
    let found = first - 1;
    while (low <= high) {
      const middle = (low + high) >> 1;
      if ((before.ends[middle] ?? 0) - from <= same) {
        found = middle;
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    return found - first + 1;
  }

  // The JSON from `start` to `end`; `list`: the values there, with the commas between them.
  private parse(b: Uint8Array, start: number, end: number, list = false): unknown {
    try {
      const text = this.decoder.decode(b.subarray(start, end));
      return JSON.parse(list ? `[${text}]` : text);
    } catch {
      throw new OtherShape();
    }
  }

  // Where the comma or `close` after a value ends the spaces after `at`; anything else is
  // another shape.
  private separator(b: Uint8Array, at: number, close: number): number {
    at = this.space(b, at);
    if (b[at] !== COMMA && b[at] !== close) {
      throw new OtherShape();
    }
    return at;
  }

  private space(b: Uint8Array, at: number): number {
    while (isSpace(b[at])) {
      at++;
    }
    return at;
  }

  // Where the line that begins at `at` ends (`id`: its id as lineId reads it): a line as the core
  // writes it, {"id":<digits>,"text":"...","type":"..."}, is stepped through by its parts.
  private skipLine(b: Uint8Array, at: number, id: number): number {
    let to = at + LINE_ID.length;
    if (id >= 0) {
      while (b[to] !== COMMA) {
        to++;
      }
      if (startsWith(b, to, TEXT_KEY)) {
        to = this.skipString(b, to + TEXT_KEY.length);
        if (startsWith(b, to, TYPE_KEY)) {
          to = this.skipString(b, to + TYPE_KEY.length);
          if (b[to] === CLOSE_OBJECT) {
            return to + 1;
          }
        }
      }
    }
    return this.skipValue(b, at);
  }

  // Where the string that opens at `at` ends (after its closing quote).
  private skipString(b: Uint8Array, at: number): number {
    if (b[at] !== QUOTE) {
      throw new OtherShape();
    }
    let close = b.indexOf(QUOTE, at + 1);
    for (;;) {
      if (close < 0) {
        throw new OtherShape();
      }
      let slashes = 0;
      while (b[close - 1 - slashes] === BACKSLASH) {
        slashes++;
      }
      if (slashes % 2 === 0) {
        return close + 1;
      }
      close = b.indexOf(QUOTE, close + 1);
    }
  }

  // Where the value that begins at `at` ends. Its syntax is checked by JSON.parse when it is
  // read, or was checked when the equal bytes were read last time.
  private skipValue(b: Uint8Array, at: number): number {
    const first = b[at];
    if (first === QUOTE) {
      return this.skipString(b, at);
    }
    if (first !== OPEN_OBJECT && first !== OPEN_ARRAY) {
      while (at < b.length) {
        const byte = b[at];
        if (byte === COMMA || byte === CLOSE_ARRAY || byte === CLOSE_OBJECT || isSpace(byte)) {
          break;
        }
        at++;
      }
      return at;
    }
    let depth = 0;
    while (at < b.length) {
      const byte = b[at];
      if (byte === QUOTE) {
        at = this.skipString(b, at);
        continue;
      }
      if (byte === OPEN_OBJECT || byte === OPEN_ARRAY) {
        depth++;
      } else if (byte === CLOSE_OBJECT || byte === CLOSE_ARRAY) {
        depth--;
        if (depth === 0) {
          return at + 1;
        }
      }
      at++;
    }
    throw new OtherShape();
  }
}

// The id of a line written as {"id":<digits>,...}, or -1.
function lineId(b: Uint8Array, start: number): number {
  if (!startsWith(b, start, LINE_ID)) {
    return -1;
  }
  let at = start + LINE_ID.length;
  let id = 0;
  const from = at;
  while (at < b.length) {
    const byte = b[at] ?? 0;
    if (byte < 0x30 || byte > 0x39) {
      break;
    }
    id = id * 10 + (byte - 0x30);
    at++;
  }
  return at === from || at - from > 15 || b[at] !== COMMA ? -1 : id;
}

function startsWith(b: Uint8Array, at: number, part: Uint8Array): boolean {
  for (let i = 0; i < part.length; i++) {
    if (b[at + i] !== part[i]) {
      return false;
    }
  }
  return true;
}

// Where line `id` is among ids that run up by one from the oldest kept line (so the first guess is
// nearly always right), or -1.
function search(held: HeldLines, id: number): number {
  const ids = held.ids;
  const guess = id - (ids[0] ?? 0);
  if (guess >= 0 && guess < held.count && ids[guess] === id) {
    return guess;
  }
  let low = 0;
  let high = held.count - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const value = ids[middle] ?? 0;
    if (value === id) {
      return middle;
    }
    if (value < id) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return -1;
}
