import { defineConfig } from "vitest/config";

// End-to-end tests: headless Chromium (Debian's) driven by playwright-core
// against the real executable.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    setupFiles: ["e2e/cleanup.ts"],
    testTimeout: 60_000,
    hookTimeout: 90_000,
    fileParallelism: false,
    // The machine running them is often loaded: a start of the page can take
    // seconds. A poll that holds returns at once; this only bounds the wait.
    expect: { poll: { timeout: 10_000 } },
  },
});
