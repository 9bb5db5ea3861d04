import { useEffect, useState } from "react";
import { OS_NAMES } from "@/strings";
import { commands } from "./bridge";

// The operating system the core runs on, as its folder roots tell it: the platform field of
// that record is a fixed wire value, the path separator is the core's own.
export interface CorePlatform {
  windows: boolean;
  // The system's name as the user reads it.
  label: string;
  homeDir: string;
}

// "Windows 10 / 11" when the page's user agent names Windows NT 10, else "Windows".
export function windowsLabel(userAgent: string | null | undefined): string {
  return /Windows NT 10\./.test(userAgent ?? "") ? OS_NAMES.windows10 : OS_NAMES.windows;
}

export function corePlatformOf(
  roots: { pathSeparator: string; homeDir: string },
  userAgent: string | null | undefined,
): CorePlatform {
  const windows = roots.pathSeparator === "\\";
  return {
    windows,
    label: windows ? windowsLabel(userAgent) : OS_NAMES.linux,
    homeDir: roots.homeDir,
  };
}

let known: Promise<CorePlatform> | null = null;

// Read once for the page's life; a failed read is tried again by the next caller.
export function readCorePlatform(): Promise<CorePlatform> {
  known ??= commands
    .browseRoots()
    .then((roots) =>
      corePlatformOf(roots, typeof navigator === "undefined" ? null : navigator.userAgent),
    )
    .catch((failure: unknown) => {
      known = null;
      throw failure;
    });
  return known;
}

// For tests: the next read asks the core again.
export function forgetCorePlatform(): void {
  known = null;
}

// The core's platform once it is known (null until then, and when it cannot be read).
export function useCorePlatform(): CorePlatform | null {
  const [platform, setPlatform] = useState<CorePlatform | null>(null);
  useEffect(() => {
    let alive = true;
    readCorePlatform().then(
      (info) => alive && setPlatform(info),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return platform;
}
