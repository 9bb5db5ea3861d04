// TeX delimiters to the renderer's own: "\(…\)" becomes inline "$$…$$", then "\[…\]" a display
// block on lines of its own. Lazy, across line breaks, at least one character inside.
export function rewriteMathDelimiters(text: string): string {
  return text
    .replace(/\\\(([\s\S]+?)\\\)/g, (_, body: string) => `$$${body}$$`)
    .replace(/\\\[([\s\S]+?)\\\]/g, (_, body: string) => `\n$$\n${body}\n$$\n`);
}
