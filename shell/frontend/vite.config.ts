/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The shell embeds dist/ and serves it from its own scheme; during development it loads the page
// from this server on the loopback interface instead.
export default defineConfig({
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  // The time limit only bounds a hang: the tests run on fake clocks or wait for what they mean,
  // and on a loaded machine mounting the workspace alone can take several seconds.
  test: { environment: "jsdom", include: ["tests/**/*.test.ts"], setupFiles: ["tests/support/media_elements.ts"], testTimeout: 60000 },
});
