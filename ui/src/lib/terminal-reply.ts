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

// The body is not of the shape this reader walks: it is read whole instead.
class OtherShape extends Error {}

// One agent's lines as the last read found them: their ids, where each one's JSON lay in that
// body, and the objects read from it.
interface HeldLines {
  ids: Float64Array;
  starts: Int32Array;
  ends: Int32Array;
  lines: unknown[];
}

function isSpace(byte: number | undefined): boolean {
  return byte === 0x20 || byte === 0x0a || byte === 0x0d || byte === 0x09;
}

export class TerminalReplyReader {
  private body: Uint8Array | null = null;
  private held = new Map<string, HeldLines>();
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
      return null;
    }
  }

  private walk(b: Uint8Array): unknown {
    for (let i = 0; i < PREFIX.length; i++) {
      if (b[i] !== PREFIX[i]) {
        throw new OtherShape();
      }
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
        at = this.terminal(b, at, terminals, held, twice);
        at = this.space(b, at);
        if (b[at] === COMMA) {
          at = this.space(b, at + 1);
        } else if (b[at] === CLOSE_ARRAY) {
          at++;
          break;
        } else {
          throw new OtherShape();
        }
      }
    }
    at = this.space(b, at);
    if (b[at] !== CLOSE_OBJECT || this.space(b, at + 1) !== b.length) {
      throw new OtherShape();
    }
    this.body = b;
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
        kept = {
          ids: new Float64Array(0),
          starts: new Int32Array(0),
          ends: new Int32Array(0),
          lines: [],
        };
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
      at = this.space(b, at);
      if (b[at] === COMMA) {
        at = this.space(b, at + 1);
      } else if (b[at] === CLOSE_OBJECT) {
        at++;
        break;
      } else {
        throw new OtherShape();
      }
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

  // The array of lines from `at` into `into`; returns where it ends.
  private lines(b: Uint8Array, at: number, before: HeldLines | undefined, into: HeldLines): number {
    const ids: number[] = [];
    const starts: number[] = [];
    const ends: number[] = [];
    const lines = into.lines;
    at = this.space(b, at + 1);
    if (b[at] === CLOSE_ARRAY) {
      return at + 1;
    }
    for (;;) {
      const end = this.skipValue(b, at);
      const id = lineId(b, at, end);
      const same = before && id >= 0 ? this.heldLine(before, id, b, at, end) : undefined;
      lines.push(same !== undefined ? same : this.parse(b, at, end));
      ids.push(id);
      starts.push(at);
      ends.push(end);
      at = this.space(b, end);
      if (b[at] === COMMA) {
        at = this.space(b, at + 1);
      } else if (b[at] === CLOSE_ARRAY) {
        break;
      } else {
        throw new OtherShape();
      }
    }
    into.ids = Float64Array.from(ids);
    into.starts = Int32Array.from(starts);
    into.ends = Int32Array.from(ends);
    return at + 1;
  }

  // The object read last time for line `id` of this agent, when its JSON was these bytes.
  private heldLine(
    before: HeldLines,
    id: number,
    b: Uint8Array,
    start: number,
    end: number,
  ): unknown {
    const old = this.body;
    const { ids } = before;
    if (!old || ids.length === 0) {
      return undefined;
    }
    // Ids run up by one from the oldest kept line, so the guess is nearly always right.
    let index = id - (ids[0] ?? 0);
    if (ids[index] !== id) {
      index = search(ids, id);
      if (index < 0) {
        return undefined;
      }
    }
    const from = before.starts[index] ?? 0;
    const length = (before.ends[index] ?? 0) - from;
    if (length !== end - start) {
      return undefined;
    }
    for (let i = 0; i < length; i++) {
      if (old[from + i] !== b[start + i]) {
        return undefined;
      }
    }
    return before.lines[index];
  }

  private parse(b: Uint8Array, start: number, end: number): unknown {
    try {
      return JSON.parse(this.decoder.decode(b.subarray(start, end)));
    } catch {
      throw new OtherShape();
    }
  }

  private space(b: Uint8Array, at: number): number {
    while (isSpace(b[at])) {
      at++;
    }
    return at;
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
function lineId(b: Uint8Array, start: number, end: number): number {
  for (let i = 0; i < LINE_ID.length; i++) {
    if (b[start + i] !== LINE_ID[i]) {
      return -1;
    }
  }
  let at = start + LINE_ID.length;
  let id = 0;
  const from = at;
  while (at < end) {
    const byte = b[at] ?? 0;
    if (byte < 0x30 || byte > 0x39) {
      break;
    }
    id = id * 10 + (byte - 0x30);
    at++;
  }
  return at === from || at - from > 15 || b[at] !== COMMA ? -1 : id;
}

function search(ids: Float64Array, id: number): number {
  let low = 0;
  let high = ids.length - 1;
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
