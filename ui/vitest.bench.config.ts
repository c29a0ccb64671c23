import { defineConfig } from "vitest/config";

// Measurements of the interface against the real executable, run by the
// scripts in bench/ (never by the test run): they print figures, they assert none.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.bench-e2e.ts"],
    setupFiles: ["e2e/cleanup.ts"],
    testTimeout: 600_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
