import { useEffect, useState } from "react";
import { MarkdownMessage } from "./markdown-message";

// A reply that holds each kind of block and text a reply can: the first long reply of a page is
// otherwise also the first time the engine finds the fonts of each weight, style and size, loads
// the formula fonts and compiles the renderer's code, all inside one frame.
const SAMPLE = [
  "# Heading",
  "## Heading",
  "### Heading",
  "#### Heading",
  "",
  "Text with **bold**, _italic_, ***both***, `code`, ~~struck~~, [a link](https://example.com) and https://example.com.",
  "",
  "1. one",
  "   - two *em* `code`",
  "- [x] done",
  "",
  "> quoted **text**",
  "",
  "| key | value |",
  "| --- | ---: |",
  "| **k** | `1` |",
  "",
  "$$",
  "\\sum_{i=0}^{n} i^2 = \\frac{n(n+1)(2n+1)}{6} \\quad \\sqrt{x_1} \\int_0^1 \\mathbb{R} \\alpha",
  "$$",
  "",
  "```ts",
  "export const x = { a: 1 }; // **not bold**",
  "```",
  "",
  "---",
].join("\n");

// When after the page starts the sample is drawn, and how many frames it stays.
export const WARM_UP_AFTER_MS = 300;
const WARM_UP_FRAMES = 2;

// Draws the sample once, out of sight and out of the accessibility tree, soon after the page
// has started, then removes it.
export function MarkdownWarmUp() {
  const [state, setState] = useState<"waiting" | "drawing" | "done">("waiting");
  useEffect(() => {
    if (state === "waiting") {
      const timer = setTimeout(() => setState("drawing"), WARM_UP_AFTER_MS);
      return () => clearTimeout(timer);
    }
    if (state === "drawing") {
      let frames = WARM_UP_FRAMES;
      let frame = 0;
      const next = () => {
        frames--;
        if (frames <= 0) {
          setState("done");
        } else {
          frame = requestAnimationFrame(next);
        }
      };
      frame = requestAnimationFrame(next);
      return () => cancelAnimationFrame(frame);
    }
  }, [state]);
  if (state !== "drawing") {
    return null;
  }
  return (
    <div
      aria-hidden="true"
      inert
      style={{
        position: "fixed",
        width: "46rem",
        top: 0,
        left: "-200vw",
        visibility: "hidden",
        pointerEvents: "none",
      }}
    >
      <MarkdownMessage text={SAMPLE} />
      <MarkdownMessage text={SAMPLE} isStreaming />
    </div>
  );
}
