// The folder name of a path: every trailing "/" and "\" removed, then the text after the last
// remaining separator (the whole text when there is none). "C:\" gives "C:".
export function lastPathSegment(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}
