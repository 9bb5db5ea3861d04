import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  // The page is served from the shell's own origin root; the dev server stays on loopback.
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  // One embedded bundle, never fetched over a network, so its size only costs the binary.
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // Rendering through the whole page stack is slow on a loaded machine.
    testTimeout: 30_000,
  },
});
