import { describe, expect, it } from "vitest";
import { errorText } from "./error-text";

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["a command's error text as it is", "config lock poisoned", "config lock poisoned"],
    ["an empty text stays empty", "", ""],
    ["an Error by its message", new Error("network down"), "network down"],
    ["an Error subclass by its message", new TypeError("not a function"), "not a function"],
    ["a number", 404, "404"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["an object", { code: 1 }, "[object Object]"],
  ])("%s", (_name, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});
