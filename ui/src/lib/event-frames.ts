// How the page talks to a page server (the test bridge, or the page in the browser): commands
// as POST /invoke/<command>, events from one stream of GET /events. Shared by the page and by
// the worker that reads the page server for it (see bridge-worker), so it holds nothing of
// the window.

// A payload kept as its JSON text until a handler reads it. A streamed reply's event carries the
// whole reply so far (a megabyte and more), and a handler that keeps only the newest of a quick
// run of them reads only that one. The text may itself still be bytes. A text that is not JSON
// reads as `fallback`.
export class JsonText {
  constructor(
    private readonly source: string | (() => string),
    private readonly fallback: (text: string) => unknown = () => null,
  ) {}

  get text(): string {
    return typeof this.source === "string" ? this.source : this.source();
  }

  read(): unknown {
    const text = this.text;
    try {
      return JSON.parse(text);
    } catch {
      return this.fallback(text);
    }
  }
}

// Payloads this long are handed over as JsonText; shorter ones are read at once, and dropped
// when they are not JSON.
export const DEFERRED_FROM = 64 * 1024;

const RECONNECT_MS = 1000;
const FEED = 10;
const utf8 = new TextDecoder();

// The frames of one event stream ("event: <name>" and "data: <JSON>" lines, a blank line after
// each), found in its bytes as they arrive: only a frame's name is decoded at once, and a large
// payload stays bytes until a handler reads it, so a superseded one is never decoded.
export class EventFrames {
  private parts: Uint8Array[] = [];
  // The bytes so far end with a line feed that may begin the blank line.
  private feedLast = false;
  private readonly decoder = new TextDecoder();

  constructor(private readonly deliver: (name: string, payload: unknown) => void) {}

  push(chunk: Uint8Array): void {
    let from = 0;
    if (this.feedLast && chunk[0] === FEED) {
      this.frame();
      from = 1;
    }
    let at = chunk.indexOf(FEED, from);
    while (at >= 0) {
      if (chunk[at + 1] === FEED) {
        this.parts.push(chunk.subarray(from, at + 1));
        this.frame();
        from = at + 2;
        at = chunk.indexOf(FEED, from);
      } else {
        at = chunk.indexOf(FEED, at + 1);
      }
    }
    if (from < chunk.length) {
      this.parts.push(chunk.subarray(from));
    }
    this.feedLast = from < chunk.length && chunk[chunk.length - 1] === FEED;
  }

  private frame(): void {
    const parts = this.parts;
    this.parts = [];
    this.feedLast = false;
    const bytes = parts.length === 1 ? (parts[0] ?? new Uint8Array()) : join(parts);
    let name = "message";
    let data: Uint8Array | null = null;
    for (let at = 0; at < bytes.length;) {
      const end = bytes.indexOf(FEED, at);
      const line = bytes.subarray(at, end < 0 ? bytes.length : end);
      at = end < 0 ? bytes.length : end + 1;
      const field = this.decoder.decode(line.subarray(0, 6));
      if (field.startsWith("event:")) {
        name = this.decoder.decode(line.subarray(6)).trim();
      } else if (field.startsWith("data:")) {
        data = line.subarray(line[5] === 32 ? 6 : 5);
      }
    }
    if (data === null) {
      return;
    }
    const payload = framePayload(data);
    if (payload !== undefined) {
      this.deliver(name, payload);
    }
  }
}

// A frame's data as the handlers get it: a large one stays bytes until a handler reads it, a
// short one is read at once. Nothing (the frame is dropped) for a short one that is not JSON.
export function framePayload(data: Uint8Array): unknown {
  if (data.length >= DEFERRED_FROM) {
    return new JsonText(() => new TextDecoder().decode(data));
  }
  try {
    return JSON.parse(utf8.decode(data));
  } catch {
    return undefined;
  }
}

// What the last large replies are kept under: the command and its argument object's JSON.
export function replyKey(cmd: string, args: string): string {
  return `${cmd}\u0000${args}`;
}

// Whether two bodies hold the same bytes; compared four at a time where both views allow it.
export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.byteLength !== b.byteLength) {
    return false;
  }
  let at = 0;
  if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
    const words = a.byteLength >> 2;
    const wa = new Uint32Array(a.buffer, a.byteOffset, words);
    const wb = new Uint32Array(b.buffer, b.byteOffset, words);
    for (let i = 0; i < words; i++) {
      if (wa[i] !== wb[i]) {
        return false;
      }
    }
    at = words << 2;
  }
  for (; at < a.byteLength; at++) {
    if (a[at] !== b[at]) {
      return false;
    }
  }
  return true;
}

function join(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// One command to the page server: its response, or a rejection with "HTTP <status>".
export async function postCommand(
  authorization: string,
  cmd: string,
  body: string,
): Promise<Response> {
  const response = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
    method: "POST",
    headers: { Authorization: authorization, "Content-Type": "application/json" },
    body,
  });
  if (!response.ok) {
    throw `HTTP ${response.status}`;
  }
  return response;
}

// Where the bytes of one opening of the event stream go.
export interface ChunkSink {
  push(chunk: Uint8Array): void;
}

// The one stream of every event, read as it comes into a fresh sink each time and opened again a
// second after it ends. Never returns.
export async function followEvents(authorization: string, sink: () => ChunkSink): Promise<never> {
  for (;;) {
    const reading = sink();
    try {
      const response = await fetch("/events", { headers: { Authorization: authorization } });
      const reader = response.ok ? response.body?.getReader() : undefined;
      for (let read = await reader?.read(); read && !read.done; read = await reader?.read()) {
        reading.push(read.value);
      }
    } catch {
      // Opened again below.
    }
    await new Promise((resume) => setTimeout(resume, RECONNECT_MS));
  }
}
