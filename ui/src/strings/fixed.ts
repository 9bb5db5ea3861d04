// Texts outside the two tables: the start screen is English only.
export const FIXED_TEXT = {
  bootPrompt: "quilltap ❯ ",
  bootMessage: "Starting QuillTap...",
} as const;

// The terminal panel's own texts, the same in both languages.
export const TERMINAL_TEXT = {
  prompt: "quilltap ❯ ",
  waiting: "Waiting for commands...",
  fromDevices: "Send a message from iPhone or Watch",
  divider: "═".repeat(39),
  cursor: "█",
  noAgents: "No agents available",
  install: "Install opencode, claude, or codex to get started",
} as const;

// The sidebar's brand row: the name and the runtime labels, the same in both languages.
export const BRAND_TEXT = {
  name: "QuillTap",
  online: "ONLINE",
  starting: "STARTING…",
  offline: "OFFLINE",
} as const;

// Names of operating systems, not translated.
export const OS_NAMES = {
  windows: "Windows",
  windows10: "Windows 10 / 11",
  linux: "Linux",
} as const;
