// The worker's side of the page server transport (see workerTransport in bridge): it sends the
// page's commands and follows the event stream, and hands over only texts and bytes, so the
// page's thread never takes in a response body. Errors cross as the text the page's own
// thread would have thrown.
import { EventFrames, followEvents, postCommand } from "./event-frames";

export type ToBridgeWorker =
  | { kind: "invoke"; id: number; authorization: string; cmd: string; body: string }
  | { kind: "connect"; authorization: string };

export type FromBridgeWorker =
  | { kind: "reply"; id: number; text: string }
  | { kind: "failed"; id: number; error: unknown }
  | { kind: "event"; name: string; data: Uint8Array };

export interface BridgeWorkerScope {
  postMessage(message: FromBridgeWorker, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent<ToBridgeWorker>) => void): void;
}

// A thrown value the page can be given: a text as it is, an Error by its message (a failed
// fetch is a TypeError, which a message cannot carry as itself).
function crossable(error: unknown): unknown {
  return error instanceof Error ? `${error.name}: ${error.message}` : error;
}

export function serveBridgeWorker(scope: BridgeWorkerScope): void {
  let following = false;
  scope.addEventListener("message", (event) => {
    const message = event.data;
    if (message.kind === "invoke") {
      postCommand(message.authorization, message.cmd, message.body).then(
        (text) => scope.postMessage({ kind: "reply", id: message.id, text }),
        (error: unknown) =>
          scope.postMessage({ kind: "failed", id: message.id, error: crossable(error) }),
      );
      return;
    }
    if (!following) {
      following = true;
      // Each frame's data copied out of the chunk it came in, so it alone crosses, moved.
      void followEvents(
        message.authorization,
        () =>
          new EventFrames(
            (name, data) => {
              const bytes = data as Uint8Array;
              scope.postMessage({ kind: "event", name, data: bytes }, [bytes.buffer]);
            },
            (data) => data.slice(),
          ),
      );
    }
  });
}
