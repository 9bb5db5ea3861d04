import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { QrCode, qrMatrix, type QrMatrix } from "./qr-code";

const dark = (m: QrMatrix, row: number, col: number) => m.dark[row * m.size + col] === true;

// The 15 format bits next to the top-left finder, unmasked: [error level (2), mask (3), BCH].
function formatBits(m: QrMatrix): number {
  const cells: [number, number][] = [];
  for (let col = 0; col <= 8; col++) {
    if (col !== 6) cells.push([8, col]);
  }
  for (let row = 7; row >= 0; row--) {
    if (row !== 6) cells.push([row, 8]);
  }
  let bits = 0;
  for (const [row, col] of cells) {
    bits = (bits << 1) | (dark(m, row, col) ? 1 : 0);
  }
  return bits ^ 0b101010000010010;
}

describe("qrMatrix", () => {
  // Byte-mode capacities at level L: version 1 holds 17 bytes, 2 holds 32, 3 holds 53, 4 holds 78.
  it.each([
    ["a".repeat(17), 21],
    ["a".repeat(18), 25],
    ["a".repeat(32), 25],
    ["a".repeat(33), 29],
    ["a".repeat(78), 33],
    ["a".repeat(79), 37],
    // Counted in UTF-8 bytes: five 3-byte characters fit version 1, six do not.
    ["配".repeat(5), 21],
    ["配".repeat(6), 25],
    // Digits stay in byte mode (numeric mode would fit 41 of them into version 1).
    ["1".repeat(18), 25],
  ])("%j takes the smallest version (%i modules)", (text, size) => {
    expect(qrMatrix(text).size).toBe(size);
  });

  it("uses error correction L and draws the finders at the very edge (no quiet zone)", () => {
    const m = qrMatrix("quilltap://pair?host=10.0.0.2&port=8787&code=123456");
    expect(formatBits(m) >> 13).toBe(0b01);
    for (const [row, col] of [
      [0, 0],
      [0, 6],
      [6, 0],
      [0, m.size - 1],
      [m.size - 1, 0],
      [3, 3],
    ] as const) {
      expect(dark(m, row, col)).toBe(true);
    }
    expect(dark(m, 1, 1)).toBe(false);
    expect(dark(m, 7, 7)).toBe(false);
    // The dark module beside the bottom-left format bits.
    expect(dark(m, m.size - 8, 8)).toBe(true);
  });

  it("refuses a text too long for any version", () => {
    expect(() => qrMatrix("a".repeat(3000))).toThrow();
  });
});

describe("QrCode", () => {
  it("is a 148 px image whose view box is the module grid, one unit square per module", () => {
    const text = "quilltap://pair?code=1";
    const { size } = qrMatrix(text);
    render(<QrCode value={text} label="scan" />);
    const svg = screen.getByRole("img", { name: "scan" });
    expect(svg.getAttribute("width")).toBe("148");
    expect(svg.getAttribute("height")).toBe("148");
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${size} ${size}`);
    const paths = svg.querySelectorAll("path");
    expect([...paths].map((p) => p.getAttribute("fill"))).toEqual(["#ffffff", "#4A3B2D"]);
    const squares = [...paths].map((p) => (p.getAttribute("d") ?? "").split("M").length - 1);
    expect((squares[0] ?? 0) + (squares[1] ?? 0)).toBe(size * size);
    expect(paths[1]?.getAttribute("d")).toMatch(/^M0 0h1v1h-1z/);
  });
});
