import { describe, expect, it } from "vitest";
import { Forwarder } from "./forwarder";

describe("Forwarder", () => {
  it("keeps each function's identity and calls the latest set with its arguments", () => {
    const forwarder = new Forwarder<{
      add: (a: number, b: number) => number;
      name: () => string;
    }>();
    const add = forwarder.stable.add;
    forwarder.use({ add: (a, b) => a + b, name: () => "first" });
    expect(add(2, 3)).toBe(5);
    expect(forwarder.stable.name()).toBe("first");
    forwarder.use({ add: (a, b) => a * b, name: () => "second" });
    expect(forwarder.stable.add).toBe(add);
    expect(add(2, 3)).toBe(6);
    expect(forwarder.stable.name()).toBe("second");
  });
});
