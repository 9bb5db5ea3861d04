// Closes what a cut-off markdown text leaves open at its end, so a reply that is still growing
// renders as it will once complete: a code fence, a display-math fence, and, in the last
// paragraph, inline code, a link target, inline math and emphasis.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const MATH_FENCE = /^ {0,3}\${2,}\s*$/;

interface Opener {
  at: number;
  close: string;
  width: number;
}

function lastUnpaired(text: string, marker: RegExp, close: string): Opener | null {
  const hits = [...text.matchAll(marker)];
  const last = hits[hits.length - 1];
  if (hits.length % 2 === 0 || !last) {
    return null;
  }
  return { at: last.index, close, width: last[0].length };
}

function healInline(text: string): string {
  const paragraphStart = text.search(/\n\s*\n(?![\s\S]*\n\s*\n)/);
  const head = paragraphStart < 0 ? "" : text.slice(0, paragraphStart);
  let tail = paragraphStart < 0 ? text : text.slice(paragraphStart);

  // Inside an open code span nothing else counts.
  const code = lastUnpaired(tail, /`+/g, "`");
  if (code) {
    const opener = tail.slice(code.at, code.at + code.width);
    return head + tail.trimEnd() + opener;
  }
  // Emphasis and math only count outside code spans.
  const plain = tail.replace(/`[^`]*`/g, (span) => " ".repeat(span.length));
  if (/\[[^\]\n]*\]\([^)\s]*$/.test(plain)) {
    return head + tail + ")";
  }
  const openers = [
    lastUnpaired(plain, /\$\$/g, "$$"),
    lastUnpaired(plain, /~~/g, "~~"),
    lastUnpaired(plain, /\*\*/g, "**"),
    lastUnpaired(plain, /__/g, "__"),
    // A single "*" that touches text on one side at least: no bullet, no "**", no lone star.
    lastUnpaired(
      plain.replace(/\*\*/g, "  ").replace(/^(\s*)\*(?=\s)/gm, "$1 "),
      /(?<!\s)\*|\*(?!\s)/g,
      "*",
    ),
    // A single "_" with a letter or digit on exactly one side (snake_case stays text).
    lastUnpaired(
      plain.replace(/__/g, "  "),
      /(?<![\p{L}\p{N}])_(?=[\p{L}\p{N}])|(?<=[\p{L}\p{N}])_(?![\p{L}\p{N}])/gu,
      "_",
    ),
  ].filter((o): o is Opener => o !== null);
  if (openers.length === 0) {
    return text;
  }
  openers.sort((a, b) => b.at - a.at);
  tail = tail.trimEnd();
  for (const opener of openers) {
    if (tail.length === opener.at + opener.width) {
      // An opener with nothing after it yet is dropped rather than closed empty.
      tail = tail.slice(0, opener.at).trimEnd();
    } else {
      tail += opener.close;
    }
  }
  return head + tail;
}

export function healMarkdown(text: string): string {
  let fence: string | null = null;
  let math = false;
  for (const line of text.split("\n")) {
    if (fence) {
      const closing = line.match(FENCE)?.[1];
      if (
        closing &&
        closing[0] === fence[0] &&
        closing.length >= fence.length &&
        !line.slice(line.indexOf(closing) + closing.length).trim()
      ) {
        fence = null;
      }
      continue;
    }
    if (math) {
      if (MATH_FENCE.test(line)) {
        math = false;
      }
      continue;
    }
    const opening = line.match(FENCE)?.[1];
    if (opening) {
      fence = opening;
    } else if (MATH_FENCE.test(line)) {
      math = true;
    }
  }
  const newline = text.endsWith("\n") ? "" : "\n";
  if (fence) {
    return `${text}${newline}${fence}`;
  }
  if (math) {
    return `${text}${newline}$$`;
  }
  return healInline(text);
}
