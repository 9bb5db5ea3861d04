import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Flattens class parts (texts, lists, records of flags; empty parts skipped) and keeps only the
// last of two utilities that set the same property in the same state.
export function joinClasses(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
