import { describe, expect, it } from "vitest";
import { PlainTexts, plainLine, plainText } from "./control-text";

const ESC = "\u001b";

describe("plainLine", () => {
  it.each<[string, string, string]>([
    ["plain text stays", "npm install", "npm install"],
    ["tabs stay", "a\tb", "a\tb"],
    [
      "SGR colours",
      `${ESC}[1;32m✓${ESC}[0m 12 passed ${ESC}[38;5;208mwarn${ESC}[39m`,
      "✓ 12 passed warn",
    ],
    ["truecolour", `${ESC}[38;2;255;100;0morange${ESC}[m`, "orange"],
    ["an OSC title ended by BEL", `${ESC}]0;claude — build${"\u0007"}ready`, "ready"],
    ["an OSC link ended by ST", `${ESC}]8;;https://x.dev${ESC}\\docs${ESC}]8;;${ESC}\\`, "docs"],
    ["cursor and erase sequences", `${ESC}[2K${ESC}[1G${ESC}[?25lworking${ESC}[?25h`, "working"],
    ["a progress bar shows its last state", "[#   ] 10%\r[##  ] 50%\r[####] 100%", "[####] 100%"],
    [
      "a coloured progress bar with erase",
      `\r${ESC}[2K${ESC}[36m 40%${ESC}[0m\r${ESC}[2K${ESC}[36m 90%${ESC}[0m\r${ESC}[2K done`,
      " done",
    ],
    ["a CR LF ending keeps the line", "all good\r", "all good"],
    ["a bar ending in CR keeps its last state", "1/3\r2/3\r3/3\r", "3/3"],
    ["bell, backspace and a cut sequence", `ding\u0007 a\bb ${ESC}[3`, "ding ab [3"],
    ["C1 controls", "a\u009b31mb\u0085c", "abc"],
  ])("%s", (_name, raw, shown) => {
    expect(plainLine(raw)).toBe(shown);
  });
});

describe("plainText", () => {
  it("cleans each line and keeps the line breaks", () => {
    expect(plainText(`${ESC}[1m# Title${ESC}[0m\r\n\nfetch 1%\rfetch 100%\nend\n`)).toBe(
      "# Title\n\nfetch 100%\nend\n",
    );
  });

  it("gives back the same string when there is nothing to clean", () => {
    const text = "a\n".repeat(1000);
    expect(plainText(text)).toBe(text);
  });
});

describe("PlainTexts", () => {
  it("cleans a growing text step by step as a whole", () => {
    const whole = `${ESC}[32mline one${ESC}[0m\nstep 1\rstep 2\n${ESC}]0;t\u0007tail ${ESC}[1mbold${ESC}[0m\n`;
    const texts = new PlainTexts();
    for (let at = 1; at <= whole.length; at++) {
      const raw = whole.slice(0, at);
      // A sequence cut at the end of a step may leave its tail visible until it completes.
      const got = texts.get("m", raw);
      if (raw.endsWith("\n")) {
        expect(got).toBe(plainText(raw));
      }
    }
    expect(texts.get("m", whole)).toBe("line one\nstep 2\ntail bold\n");
  });

  it("finds the first control sequence of a text that grew clean, and the clean text of another key", () => {
    const texts = new PlainTexts();
    expect(texts.get("m", "clean\n")).toBe("clean\n");
    expect(texts.get("m", "clean\nstill\n")).toBe("clean\nstill\n");
    expect(texts.get("m", `clean\nstill\n${ESC}[1mbold${ESC}[0m\n`)).toBe("clean\nstill\nbold\n");
    expect(texts.get("n", "clean\n")).toBe("clean\n");
    expect(texts.get("m", `other${ESC}[0m\n`)).toBe("other\n");
    expect(texts.get("n", `clean\n1\r2\n`)).toBe("clean\n2\n");
  });

  it("reads a text again from its start when it is not the last one grown", () => {
    const texts = new PlainTexts();
    expect(texts.get("m", `a${ESC}[0m\nb\n`)).toBe("a\nb\n");
    expect(texts.get("m", `x${ESC}[0m\ny\n`)).toBe("x\ny\n");
    expect(texts.get("m", "plain\n")).toBe("plain\n");
  });
});
