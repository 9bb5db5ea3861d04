// The worker the page reads its page server through (see bridge-worker).
import { serveBridgeWorker, type BridgeWorkerScope } from "./bridge-worker";

serveBridgeWorker(self as unknown as BridgeWorkerScope);
