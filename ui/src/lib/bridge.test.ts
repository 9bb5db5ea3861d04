import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeTransport } from "@/test/fake-transport";
import {
  commands,
  DEFERRED_FROM,
  EventFrames,
  httpTransport,
  JsonText,
  installWindowHandlers,
  listen,
  openEnvelope,
  ReplyReader,
  setTransportForTest,
  takeFragment,
  takeFragmentToken,
  windowTransport,
  workerTransport,
  type Transport,
  type WorkerPort,
} from "./bridge";
import { serveBridgeWorker, type FromBridgeWorker, type ToBridgeWorker } from "./bridge-worker";

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("command wrappers", () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["no arguments", () => commands.getStatus(), "get_status", {}],
    [
      "send for an open conversation",
      () => commands.sendCommand("hi", "conv_1"),
      "send_command",
      { text: "hi", conversationId: "conv_1", workdir: null, approvalMode: null },
    ],
    [
      "send for a new chat keeps empty text and values",
      () => commands.sendCommand("hi", null, "", "auto"),
      "send_command",
      { text: "hi", conversationId: null, workdir: "", approvalMode: "auto" },
    ],
    [
      "workdir without a folder",
      () => commands.setConversationWorkdir("conv_1", null),
      "set_conversation_workdir",
      { conversationId: "conv_1", workdir: "" },
    ],
    [
      "workdir with a folder",
      () => commands.setConversationWorkdir("conv_1", "/w"),
      "set_conversation_workdir",
      { conversationId: "conv_1", workdir: "/w" },
    ],
    [
      "fetch models with an empty key",
      () => commands.fetchProviderModels("kimi", ""),
      "fetch_provider_models",
      { providerId: "kimi", apiKey: null },
    ],
    [
      "fetch models with a key",
      () => commands.fetchProviderModels("kimi", " k "),
      "fetch_provider_models",
      { providerId: "kimi", apiKey: " k " },
    ],
    [
      "activate pi provider",
      () => commands.activatePiProvider("p1"),
      "activate_pi_provider",
      { id: "p1", model: null },
    ],
    [
      "default model without a provider",
      () => commands.setDefaultModel("pi", "m"),
      "set_default_model",
      { agentId: "pi", modelId: "m", providerId: null },
    ],
    [
      "approval mode cleared",
      () => commands.setConversationApprovalMode("conv_1"),
      "set_conversation_approval_mode",
      { conversationId: "conv_1", mode: null },
    ],
    [
      "model of a conversation keeps false-like values",
      () => commands.setConversationModel("c", "", null),
      "set_conversation_model",
      { conversationId: "c", modelId: "", providerId: null },
    ],
    [
      "installed node versions without a path",
      () => commands.installedNodeVersions(),
      "installed_node_versions",
      { activeNodePath: null },
    ],
  ];

  it.each(cases)("%s", async (_, call, cmd, args) => {
    const fake = new FakeTransport().answer(cmd, null);
    setTransportForTest(fake);
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(Object.keys(fake.calls[0]?.args ?? {})).toEqual(Object.keys(args));
  });

  it("hands the error text over as the rejection", async () => {
    setTransportForTest(new FakeTransport().fail("get_conversation", "conversation not found"));
    await expect(commands.getConversation("x")).rejects.toBe("conversation not found");
  });
});

describe("reply envelope", () => {
  it.each([
    ['{"ok":{"a":1}}', { a: 1 }],
    ['{"ok":null}', null],
    ['{"ok":"text"}', "text"],
  ])("%s resolves", (text, value) => {
    expect(openEnvelope(text)).toEqual(value);
  });

  it.each([
    ['{"err":"conversation not found"}', "conversation not found"],
    ["not json", "invalid reply from the shell"],
    ['{"other":1}', "invalid reply from the shell"],
    ["[1]", "invalid reply from the shell"],
  ])("%s rejects", (text, error) => {
    expect(() => openEnvelope(text)).toThrow(error);
  });
});

describe("large replies", () => {
  const lines = (n: number, last: string) =>
    Array.from({ length: n }, (_, i) => ({ id: i, text: i === n - 1 ? last : `line ${i}` }));
  const envelope = (value: unknown) => JSON.stringify({ ok: value });
  const big = (last = "end") => envelope(lines(4000, last));

  it("an equal text gives back the value read before; a changed one is read again", () => {
    const replies = new ReplyReader();
    const first = replies.open("get_terminal_state", {}, big());
    expect(big().length).toBeGreaterThanOrEqual(DEFERRED_FROM);
    expect(replies.open("get_terminal_state", {}, big())).toBe(first);
    const changed = replies.open("get_terminal_state", {}, big("new end"));
    expect(changed).not.toBe(first);
    expect(changed).toEqual(lines(4000, "new end"));
    expect(replies.open("get_terminal_state", {}, big("new end"))).toBe(changed);
  });

  it("compares a body of bytes as bytes, wherever its view starts", () => {
    const encode = (text: string, offset = 0) => {
      const bytes = new TextEncoder().encode(text);
      const room = new Uint8Array(bytes.byteLength + offset);
      room.set(bytes, offset);
      return room.subarray(offset);
    };
    const replies = new ReplyReader();
    const first = replies.open("get_terminal_state", {}, encode(big()));
    expect(first).toEqual(lines(4000, "end"));
    // Equal bytes in views at other offsets.
    for (const offset of [0, 1, 3]) {
      expect(replies.open("get_terminal_state", {}, encode(big(), offset))).toBe(first);
    }
    // Bodies that differ in their last byte alone (JSON allows white space after the value), at
    // lengths where that byte lies past the last whole word.
    for (const pad of [" ", "   "]) {
      const spaced = replies.open("get_terminal_state", {}, encode(big() + pad));
      expect((big() + pad).length % 4).not.toBe(0);
      const other = replies.open("get_terminal_state", {}, encode(big() + pad.slice(1) + "\n"));
      expect(other).not.toBe(spaced);
      expect(other).toEqual(lines(4000, "end"));
    }
  });

  it("keeps each command and argument apart, and only the newest few", () => {
    const replies = new ReplyReader(2);
    const a = replies.open("get_conversation", { id: "a" }, big());
    const b = replies.open("get_conversation", { id: "b" }, big());
    expect(b).not.toBe(a);
    expect(replies.open("get_conversation", { id: "a" }, big())).toBe(a);
    replies.open("get_conversation", { id: "c" }, big());
    // "b" was the least recently read of the three.
    expect(replies.open("get_conversation", { id: "a" }, big())).toBe(a);
    expect(replies.open("get_conversation", { id: "b" }, big())).not.toBe(b);
  });

  it("reads short replies afresh and keeps no failure", () => {
    const replies = new ReplyReader();
    const short = envelope({ a: 1 });
    expect(replies.open("get_status", {}, short)).not.toBe(replies.open("get_status", {}, short));
    const failure = JSON.stringify({ err: "x".repeat(DEFERRED_FROM) });
    expect(() => replies.open("get_status", {}, failure)).toThrow("x");
    expect(() => replies.open("get_status", {}, failure)).toThrow("x");
  });

  it("both transports give back the value read before for an equal reply", async () => {
    const text = big();
    vi.spyOn(globalThis, "fetch").mockImplementation(async () => new Response(text));
    const viaHttp = httpTransport("tok");
    const viaWindow = windowTransport({ postMessage: async () => text }, window);
    for (const transport of [viaHttp, viaWindow]) {
      const first = await transport.invoke("get_terminal_state", {});
      expect(await transport.invoke("get_terminal_state", {})).toBe(first);
    }
  });
});

describe("fragment token", () => {
  it("is taken from #token= and removed from the address bar", () => {
    window.history.replaceState(null, "", "/?x=1#token=abc%2Fdef");
    expect(takeFragmentToken()).toBe("abc/def");
    expect(window.location.hash).toBe("");
    expect(window.location.search).toBe("?x=1");
  });

  it("is absent without the fragment", () => {
    window.history.replaceState(null, "", "/#other=1");
    expect(takeFragmentToken()).toBeNull();
    expect(window.location.hash).toBe("#other=1");
  });

  it("tells a page in the browser, which has no window, from one in a window", () => {
    const cases: [string, ReturnType<typeof takeFragment>][] = [
      ["/#token=abc", { token: "abc", hasWindow: true }],
      ["/#token=abc&window=none", { token: "abc", hasWindow: false }],
      ["/#token=abc&window=main", null],
      ["/#window=none&token=abc", null],
    ];
    for (const [address, fragment] of cases) {
      window.history.replaceState(null, "", address);
      expect(takeFragment(), address).toEqual(fragment);
      expect(window.location.hash === "", address).toBe(fragment !== null);
    }
  });
});

describe("test bridge transport", () => {
  it("posts the arguments with the bearer token and opens the envelope", async () => {
    const fetchMock = vi
      .spyOn(globalThis, "fetch")
      .mockResolvedValue(new Response('{"ok":[1,2]}', { status: 200 }));
    const transport = httpTransport("tok");
    await expect(transport.invoke("plugin:window|close", { label: "main" })).resolves.toEqual([
      1, 2,
    ]);
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    expect(url).toBe("/invoke/plugin%3Awindow%7Cclose");
    expect(init?.method).toBe("POST");
    expect(init?.body).toBe('{"label":"main"}');
    expect((init?.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("rejects with the error text and on an HTTP failure", async () => {
    vi.spyOn(globalThis, "fetch")
      .mockResolvedValueOnce(new Response('{"err":"text is empty"}', { status: 200 }))
      .mockResolvedValueOnce(new Response("", { status: 401 }));
    const transport = httpTransport("tok");
    await expect(transport.invoke("send_command", {})).rejects.toBe("text is empty");
    await expect(transport.invoke("send_command", {})).rejects.toBe("HTTP 401");
  });

  it("hears every event from one stream of /events with the token", async () => {
    const frames =
      'event: terminal-updated\ndata: {}\n\nevent: conversation-delta\ndata: {"commandId":"c","text":"x"}\n\n';
    const bytes = new TextEncoder().encode(frames);
    // The stream ends after two chunks; the page then opens it again, and that one never answers.
    const fetched = vi
      .spyOn(globalThis, "fetch")
      .mockResolvedValueOnce(
        new Response(
          new ReadableStream({
            start(controller) {
              controller.enqueue(bytes.subarray(0, 30));
              controller.enqueue(bytes.subarray(30));
              controller.close();
            },
          }),
        ),
      )
      .mockReturnValue(new Promise<Response>(() => undefined));
    const transport = httpTransport("a b");
    const heard: [string, unknown][] = [];
    transport.connect((name, payload) => heard.push([name, payload]));
    await vi.waitFor(() => expect(heard).toHaveLength(2));
    await vi.waitFor(() => expect(fetched).toHaveBeenCalledTimes(2), { timeout: 3000 });
    expect(fetched.mock.calls[0]?.[0]).toBe("/events");
    expect(fetched.mock.calls[0]?.[1]).toEqual({ headers: { Authorization: "Bearer a b" } });
    expect(heard).toEqual([
      ["terminal-updated", {}],
      ["conversation-delta", { commandId: "c", text: "x" }],
    ]);
  });
});

// The page's port and the worker's scope of one worker, joined as a real worker joins them: each
// message arrives later, as a structured copy, and moved buffers are emptied on the sender's side.
function workerPair() {
  const toPage: ((event: MessageEvent<FromBridgeWorker>) => void)[] = [];
  const onError: (() => void)[] = [];
  const toWorker: ((event: MessageEvent<ToBridgeWorker>) => void)[] = [];
  const posted: ToBridgeWorker[] = [];
  const received: FromBridgeWorker["kind"][] = [];
  const page: WorkerPort = {
    postMessage(message) {
      posted.push(message);
      const copy = structuredClone(message);
      setTimeout(() => toWorker.forEach((l) => l(new MessageEvent("message", { data: copy }))));
    },
    addEventListener(type: "message" | "error", listener: never) {
      (type === "message" ? toPage : onError).push(listener);
    },
  };
  serveBridgeWorker({
    postMessage(message, transfer) {
      received.push(message.kind);
      const copy = structuredClone(message, { transfer });
      setTimeout(() => toPage.forEach((l) => l(new MessageEvent("message", { data: copy }))));
    },
    addEventListener(_type, listener) {
      toWorker.push(listener);
    },
  });
  return { page, posted, received, fail: () => onError.forEach((l) => l()) };
}

describe("page server through a worker", () => {
  const unused: Transport = {
    invoke: () => Promise.reject("not used"),
    connect: () => undefined,
  };

  it("sends the command with the token and opens the envelope on the page's side", async () => {
    const fetchMock = vi
      .spyOn(globalThis, "fetch")
      .mockResolvedValueOnce(new Response('{"ok":[1,2]}'))
      .mockResolvedValueOnce(new Response('{"err":"text is empty"}'))
      .mockResolvedValueOnce(new Response("", { status: 401 }))
      .mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const transport = workerTransport("tok", workerPair().page, unused);
    await expect(transport.invoke("get_status", { a: 1 })).resolves.toEqual([1, 2]);
    await expect(transport.invoke("send_command", {})).rejects.toBe("text is empty");
    await expect(transport.invoke("send_command", {})).rejects.toBe("HTTP 401");
    await expect(transport.invoke("send_command", {})).rejects.toBe("TypeError: Failed to fetch");
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    expect(url).toBe("/invoke/get_status");
    expect(init?.body).toBe('{"a":1}');
    expect((init?.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });

  it("answers calls that end out of order, and gives back the value read before for an equal reply", async () => {
    const text = JSON.stringify({ ok: "x".repeat(DEFERRED_FROM) });
    let late: (response: Response) => void = () => undefined;
    vi.spyOn(globalThis, "fetch")
      .mockReturnValueOnce(new Promise((resolve) => (late = resolve)))
      .mockImplementation(async () => new Response(text));
    const transport = workerTransport("tok", workerPair().page, unused);
    const slow = transport.invoke("get_status", {});
    const first = await transport.invoke("get_terminal_state", {});
    expect(await transport.invoke("get_terminal_state", {})).toBe(first);
    late(new Response('{"ok":"status"}'));
    await expect(slow).resolves.toBe("status");
  });

  it.each([
    ["by its digest", false],
    ["by a copy where the engine has no digest", true],
  ])("tells the page a large body is the same as last time, %s", async (_name, noDigest) => {
    if (noDigest) {
      vi.stubGlobal("crypto", {});
    }
    const big = (text: string) => JSON.stringify({ ok: { text: text.repeat(DEFERRED_FROM) } });
    const failure = JSON.stringify({ err: "e".repeat(DEFERRED_FROM) });
    // Each read of one command: the body, what the worker sends, and whether the value is the
    // one the read before gave.
    const reads: [string, FromBridgeWorker["kind"], boolean][] = [
      [big("a"), "reply", false],
      [big("a"), "same", true],
      [big("b"), "reply", false],
      [big("a"), "reply", false],
      [failure, "reply", false],
      [failure, "reply", false],
      [big("a"), "reply", false],
    ];
    const bodies = reads.map(([body]) => body);
    vi.spyOn(globalThis, "fetch").mockImplementation(async () => new Response(bodies.shift()));
    const pair = workerPair();
    const transport = workerTransport("tok", pair.page, unused);
    let before: unknown = undefined;
    for (const [body, kind, again] of reads) {
      const value = await transport.invoke("get_conversation", { conversationId: "c" }).then(
        (v) => v,
        (error: unknown) => error,
      );
      expect(pair.received.at(-1)).toBe(kind);
      if (body === failure) {
        expect(value).toBe("e".repeat(DEFERRED_FROM));
        continue;
      }
      expect(value).toEqual(JSON.parse(body).ok);
      expect(value === before, body.slice(0, 9)).toBe(again);
      before = value;
    }
    // A failure is held on neither side, and the value before it is forgotten on both.
    expect(pair.posted.map((m) => m.kind === "invoke" && m.held)).toEqual([
      false,
      true,
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it("hands every event over with its data, a large one unread", async () => {
    const big = JSON.stringify({ text: "y".repeat(DEFERRED_FROM) });
    const bytes = new TextEncoder().encode(
      `event: a\ndata: {"n":1}\n\nevent: conversation-delta\ndata: ${big}\n\nevent: c\ndata: {no\n\n`,
    );
    vi.spyOn(globalThis, "fetch")
      .mockResolvedValueOnce(
        new Response(
          new ReadableStream({
            start(controller) {
              controller.enqueue(bytes.subarray(0, 50));
              controller.enqueue(bytes.subarray(50));
              controller.close();
            },
          }),
        ),
      )
      .mockReturnValue(new Promise<Response>(() => undefined));
    const pair = workerPair();
    const transport = workerTransport("tok", pair.page, unused);
    const heard: [string, unknown][] = [];
    transport.connect((name, payload) => heard.push([name, payload]));
    await vi.waitFor(() => expect(heard).toHaveLength(2));
    expect(heard[0]).toEqual(["a", { n: 1 }]);
    expect(heard[1]?.[1]).toBeInstanceOf(JsonText);
    expect((heard[1]?.[1] as JsonText).read()).toEqual(JSON.parse(big));
    expect(pair.posted).toEqual([{ kind: "connect", authorization: "Bearer tok" }]);
  });

  it("moves to the page's own thread when the worker fails, sending its open calls again", async () => {
    vi.spyOn(globalThis, "fetch").mockReturnValue(new Promise<Response>(() => undefined));
    const pair = workerPair();
    const direct = new FakeTransport().answer("get_status", "direct");
    const transport = workerTransport("tok", pair.page, direct);
    const open = transport.invoke("get_status", {});
    const heard: string[] = [];
    transport.connect((name) => heard.push(name));
    pair.fail();
    await expect(open).resolves.toBe("direct");
    await expect(transport.invoke("get_status", {})).resolves.toBe("direct");
    direct.emit("terminal-updated", {});
    expect(heard).toEqual(["terminal-updated"]);
    expect(direct.callsOf("get_status")).toHaveLength(2);
  });
});

describe("event frames", () => {
  const big = JSON.stringify({
    conversationId: "c",
    commandId: "k",
    text: "y".repeat(DEFERRED_FROM),
  });
  const stream = `event: a\ndata: {"n":1}\n\nevent: conversation-delta\ndata: ${big}\n\n\nevent: b\ndata:[2]\n\ndata: {"n":3}\n\nevent: c\ndata: {no json\n\n`;
  const bytes = new TextEncoder().encode(stream);
  // Cut points at and around every line feed, and a few inside the large payload.
  const cuts = [...stream.matchAll(/\n/g)]
    .flatMap((m) => [m.index - 1, m.index, m.index + 1, m.index + 2])
    .concat([40, 5_000, 40_000]);

  it.each(cuts.map((cut) => [cut]))("the same events whatever the chunks (cut at %i)", (cut) => {
    const heard: [string, unknown][] = [];
    const frames = new EventFrames((name, payload) =>
      heard.push([name, payload instanceof JsonText ? payload.read() : payload]),
    );
    frames.push(bytes.subarray(0, cut));
    frames.push(bytes.subarray(cut, cut + 7));
    frames.push(bytes.subarray(cut + 7));
    expect(heard).toEqual([
      ["a", { n: 1 }],
      ["conversation-delta", JSON.parse(big)],
      ["b", [2]],
      ["message", { n: 3 }],
    ]);
  });

  it("hands a large payload over as unread bytes, read once for every handler", async () => {
    const fake = new FakeTransport();
    setTransportForTest(fake);
    const first: { payload: unknown }[] = [];
    const second: { payload: unknown }[] = [];
    await listen("conversation-delta", (e) => first.push(e));
    await listen("conversation-delta", (e) => second.push(e));
    const read = vi.spyOn(JsonText.prototype, "read");
    const frames = new EventFrames((name, payload) => fake.emit(name, payload));
    frames.push(new TextEncoder().encode(`event: conversation-delta\ndata: ${big}\n\n`));
    expect(read).not.toHaveBeenCalled();
    expect(first[0]?.payload).toEqual(JSON.parse(big));
    expect(second[0]?.payload).toBe(first[0]?.payload);
    expect(read).toHaveBeenCalledTimes(1);
  });
});

describe("window transport", () => {
  it("posts {cmd, args} and delivers events from __qtEmit", async () => {
    const posted: unknown[] = [];
    const handler = {
      postMessage: async (message: unknown) => {
        posted.push(message);
        return '{"ok":"conv_1"}';
      },
    };
    const target = window as Window & { __qtEmit?: (n: unknown, p: unknown) => void };
    const transport = windowTransport(handler, target);
    await expect(transport.invoke("send_command", { text: "x" })).resolves.toBe("conv_1");
    expect(posted).toEqual([{ cmd: "send_command", args: { text: "x" } }]);
    const heard: [string, unknown][] = [];
    transport.connect((name, payload) => heard.push([name, payload]));
    target.__qtEmit?.("active-conversation-changed", "null");
    target.__qtEmit?.("active-agent-changed", '"codex"');
    target.__qtEmit?.("conversations-changed", { id: "c" });
    expect(heard).toEqual([
      ["active-conversation-changed", null],
      ["active-agent-changed", "codex"],
      ["conversations-changed", { id: "c" }],
    ]);
  });

  it("rejects with the shell's error text", async () => {
    const transport = windowTransport(
      { postMessage: async () => '{"err":"unknown command"}' },
      window,
    );
    await expect(transport.invoke("nope", {})).rejects.toBe("unknown command");
  });
});

describe("events", () => {
  it("delivers to each subscriber until it unsubscribes", async () => {
    const fake = new FakeTransport();
    setTransportForTest(fake);
    const seen: unknown[] = [];
    const unlisten = await listen("active-agent-changed", (e) => seen.push(e.payload));
    await listen("terminal-updated", () => seen.push("other"));
    fake.emit("active-agent-changed", "pi");
    unlisten();
    fake.emit("active-agent-changed", "codex");
    expect(seen).toEqual(["pi"]);
    expect(fake.callsOf("plugin:event|listen")).toHaveLength(2);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });
});

describe("window handlers", () => {
  it("moves the window from the strip itself only, and maximises on a double press", () => {
    const fake = new FakeTransport();
    setTransportForTest(fake);
    const remove = installWindowHandlers();
    document.body.innerHTML =
      '<div id="strip" data-qt-drag-region="true"><button id="b">x</button></div>';
    const strip = document.getElementById("strip") as HTMLElement;
    const button = document.getElementById("b") as HTMLElement;
    button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2, detail: 1 }));
    remove();
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
  });

  it("opens _blank links to allowed schemes through the shell only", () => {
    const fake = new FakeTransport();
    setTransportForTest(fake);
    const remove = installWindowHandlers();
    document.body.innerHTML = `
      <a id="a" target="_blank" href="https://example.com/x"><span id="s">t</span></a>
      <a id="b" href="https://example.com/y">t</a>
      <a id="c" target="_blank" href="javascript:alert(1)">t</a>`;
    // jsdom cannot navigate; the links left to the webview stop here.
    const stop = (e: Event) => e.preventDefault();
    document.addEventListener("click", stop);
    for (const id of ["s", "b", "c"]) {
      document.getElementById(id)?.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    }
    document.removeEventListener("click", stop);
    remove();
    expect(fake.calls).toEqual([
      { cmd: "plugin:shell|open", args: { path: "https://example.com/x" } },
    ]);
  });

  it("sends no window operation from a page in the browser", async () => {
    const fake = new FakeTransport();
    setTransportForTest(fake, false);
    const remove = installWindowHandlers();
    document.body.innerHTML = '<div id="strip" data-qt-drag-region="true"></div>';
    const strip = document.getElementById("strip") as HTMLElement;
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    remove();
    const { currentWindow } = await import("./bridge");
    currentWindow.minimize();
    currentWindow.toggleMaximize();
    currentWindow.close();
    expect(fake.calls).toEqual([]);
  });

  it("logs a failed window operation with the window-control tag", async () => {
    const fake = new FakeTransport().fail("plugin:window|close", "denied");
    setTransportForTest(fake);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { currentWindow } = await import("./bridge");
    currentWindow.close();
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("[window-control]", "denied"));
  });
});
