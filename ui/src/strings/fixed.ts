// Texts outside the two tables: the start screen is English only.
export const FIXED_TEXT = {
  bootPrompt: "quilltap ❯ ",
  bootMessage: "Starting QuillTap...",
} as const;
