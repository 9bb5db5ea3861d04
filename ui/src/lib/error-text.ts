// The text a failure shows: a command's error arrives as its text, a thrown Error by its
// message, anything else as String() gives it.
export function errorText(error: unknown): string {
  if (typeof error === "string") {
    return error;
  }
  return error instanceof Error ? error.message : String(error);
}
