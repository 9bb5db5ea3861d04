// Functions of fixed identity that call the latest of a changing set of functions (set after
// each render; the page calls them from events only).
export class Forwarder<T extends object> {
  readonly stable: T;
  private current: T | null = null;
  private readonly made = new Map<PropertyKey, (...args: unknown[]) => unknown>();

  constructor() {
    this.stable = new Proxy({} as T, {
      get: (_, name) => {
        let forward = this.made.get(name);
        if (!forward) {
          forward = (...args: unknown[]) =>
            (this.current?.[name as keyof T] as (...a: unknown[]) => unknown)(...args);
          this.made.set(name, forward);
        }
        return forward;
      },
    });
  }

  use(latest: T): void {
    this.current = latest;
  }
}
