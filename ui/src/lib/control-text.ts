import stripAnsi from "strip-ansi";

// Agents print for a terminal: colours and styles (SGR), window titles and links (OSC), cursor
// moves, and progress bars that go back to the start of their line with a carriage return. The
// page shows what such a terminal would leave on screen, as plain text: every control sequence
// dropped, and of a line only what follows its last carriage return. The stored text keeps the
// bytes as printed; only what is drawn is cleaned.

// A C0 or C1 control other than tab and line feed, or DEL: nothing to clean without one.
/* eslint-disable no-control-regex -- these match the controls themselves */
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;
const CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]+/g;
const TRAILING_CR = /\r+$/;
/* eslint-enable no-control-regex */

// One line as a terminal would show it once printed. Pure; any thread.
export function plainLine(text: string): string {
  if (!CONTROL.test(text)) {
    return text;
  }
  // A line ending in CR LF keeps its text; a progress bar keeps its last state.
  let shown = stripAnsi(text).replace(TRAILING_CR, "");
  const cr = shown.lastIndexOf("\r");
  if (cr >= 0) {
    shown = shown.slice(cr + 1);
  }
  // What is left over: bells, backspaces, a sequence cut short.
  return shown.replace(CONTROLS, "");
}

// A text of many lines, each cleaned as `plainLine` does; the same string when there is
// nothing to clean.
export function plainText(text: string): string {
  if (!CONTROL.test(text)) {
    return text;
  }
  return text.split("\n").map(plainLine).join("\n");
}

// A growing text (a streamed reply) cleaned again on every step: the lines already complete in
// the last text are taken from its result, so only the new lines are read. Keeps one entry per
// key.
export class PlainTexts {
  private readonly held = new Map<string, { raw: string; cut: number; head: string }>();
  // The last text found clean: of the same key grown from it, only the new part is looked
  // through (a streamed reply is a megabyte and more, given again on every step).
  private clean: { key: string; raw: string } | null = null;

  constructor(private readonly capacity = 64) {}

  get(key: string, raw: string): string {
    const clean = this.clean;
    const from =
      clean?.key === key && raw.length >= clean.raw.length && raw.startsWith(clean.raw)
        ? clean.raw.length
        : 0;
    if (!CONTROL.test(from > 0 ? raw.slice(from) : raw)) {
      this.held.delete(key);
      this.clean = { key, raw };
      return raw;
    }
    if (clean?.key === key) {
      this.clean = null;
    }
    const last = this.held.get(key);
    let head = "";
    let cut = 0;
    if (last && raw.length >= last.cut && raw.startsWith(last.raw.slice(0, last.cut))) {
      head = last.head;
      cut = last.cut;
    }
    const end = raw.lastIndexOf("\n") + 1;
    if (end > cut) {
      head += plainText(raw.slice(cut, end));
      cut = end;
    }
    if (!last && this.held.size >= this.capacity) {
      this.held.clear();
    }
    this.held.set(key, { raw, cut, head });
    return head + plainLine(raw.slice(cut));
  }
}
