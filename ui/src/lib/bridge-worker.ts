// The worker's side of the page server transport (see workerTransport in bridge): it sends the
// page's commands and follows the event stream, and moves the bytes it gets over to the page as
// they are, so the page's thread never takes in a response body. The last few large replies are
// kept here too: a poll that brings the same megabyte again, as the terminals and a busy
// conversation's polls mostly do, is answered "same" when the page holds its value, and nothing
// crosses. Errors cross as the text the page's own thread would have thrown.
import { DEFERRED_FROM, followEvents, postCommand, replyKey, sameBytes } from "./event-frames";

export type ToBridgeWorker =
  | {
      kind: "invoke";
      id: number;
      authorization: string;
      cmd: string;
      body: string;
      // The page holds the value of this command's last large reply.
      held: boolean;
    }
  | { kind: "connect"; authorization: string };

export type FromBridgeWorker =
  | { kind: "reply"; id: number; bytes: Uint8Array }
  // The body equals the last large reply of the same command and arguments.
  | { kind: "same"; id: number }
  | { kind: "failed"; id: number; error: unknown }
  // The event stream was opened (again): the bytes that follow begin a stream of their own.
  | { kind: "opened" }
  | { kind: "chunk"; bytes: Uint8Array };

export interface BridgeWorkerScope {
  postMessage(message: FromBridgeWorker, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent<ToBridgeWorker>) => void): void;
}

// A thrown value the page can be given: a text as it is, an Error by its message (a failed
// fetch is a TypeError, which a message cannot carry as itself).
function crossable(error: unknown): unknown {
  return error instanceof Error ? `${error.name}: ${error.message}` : error;
}

// The bytes with a buffer of their own, which can then be moved rather than copied.
function movable(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.byteOffset === 0 &&
    bytes.byteLength === bytes.buffer.byteLength &&
    bytes.buffer instanceof ArrayBuffer
    ? (bytes as Uint8Array<ArrayBuffer>)
    : bytes.slice();
}

const OK = new TextEncoder().encode('{"ok":');
// As many as the page's reader of large replies keeps.
const KEEP = 4;

function isOk(bytes: Uint8Array): boolean {
  return OK.every((byte, i) => bytes[i] === byte);
}

// What is kept of a large body to know it again: its SHA-256 digest, or where the engine offers
// no digest here, a copy of it.
async function fingerprint(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array> {
  const subtle = globalThis.crypto?.subtle;
  if (subtle) {
    try {
      return new Uint8Array(await subtle.digest("SHA-256", bytes));
    } catch {
      // A context without the digest: the copy below.
    }
  }
  return bytes.slice();
}

export function serveBridgeWorker(scope: BridgeWorkerScope): void {
  let following = false;
  const held = new Map<string, { size: number; print: Uint8Array }>();
  // Whether the page may be told "same" for this body; keeps the fingerprint of a new large one.
  // The fingerprint is taken before the map is looked at, so each reply's look and change of the
  // map happen together, in the order the page is then told of them.
  const unchanged = async (
    key: string,
    bytes: Uint8Array<ArrayBuffer>,
    pageHolds: boolean,
  ): Promise<boolean> => {
    if (bytes.byteLength < DEFERRED_FROM) {
      return false;
    }
    const print = await fingerprint(bytes);
    const last = held.get(key);
    held.delete(key);
    if (last && last.size === bytes.byteLength && sameBytes(last.print, print)) {
      held.set(key, last);
      return pageHolds;
    }
    if (isOk(bytes)) {
      held.set(key, { size: bytes.byteLength, print });
      for (const oldest of held.keys()) {
        if (held.size <= KEEP) {
          break;
        }
        held.delete(oldest);
      }
    }
    return false;
  };
  scope.addEventListener("message", (event) => {
    const message = event.data;
    if (message.kind === "invoke") {
      postCommand(message.authorization, message.cmd, message.body)
        .then((response) => response.arrayBuffer())
        .then(async (buffer) => {
          const bytes = new Uint8Array(buffer);
          if (await unchanged(replyKey(message.cmd, message.body), bytes, message.held)) {
            scope.postMessage({ kind: "same", id: message.id });
          } else {
            scope.postMessage({ kind: "reply", id: message.id, bytes }, [buffer]);
          }
        })
        .catch((error: unknown) =>
          scope.postMessage({ kind: "failed", id: message.id, error: crossable(error) }),
        );
      return;
    }
    if (!following) {
      following = true;
      void followEvents(message.authorization, () => {
        scope.postMessage({ kind: "opened" });
        return {
          push(chunk) {
            const bytes = movable(chunk);
            scope.postMessage({ kind: "chunk", bytes }, [bytes.buffer]);
          },
        };
      });
    }
  });
}
