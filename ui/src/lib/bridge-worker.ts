// The worker's side of the page server transport (see workerTransport in bridge): it sends the
// page's commands and follows the event stream, and moves the bytes it gets over to the page as
// they are, so the page's thread never takes in a response body and the worker keeps no copy
// of one. Errors cross as the text the page's own thread would have thrown.
import { followEvents, postCommand } from "./event-frames";

export type ToBridgeWorker =
  | { kind: "invoke"; id: number; authorization: string; cmd: string; body: string }
  | { kind: "connect"; authorization: string };

export type FromBridgeWorker =
  | { kind: "reply"; id: number; bytes: Uint8Array }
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

export function serveBridgeWorker(scope: BridgeWorkerScope): void {
  let following = false;
  scope.addEventListener("message", (event) => {
    const message = event.data;
    if (message.kind === "invoke") {
      postCommand(message.authorization, message.cmd, message.body)
        .then((response) => response.arrayBuffer())
        .then(
          (buffer) =>
            scope.postMessage({ kind: "reply", id: message.id, bytes: new Uint8Array(buffer) }, [
              buffer,
            ]),
          (error: unknown) =>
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
