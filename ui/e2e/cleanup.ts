// Run before every end-to-end and benchmark file (setupFiles): once the
// file's own hooks are done, what it left running is stopped and its
// temporary folders are removed, whether its tests passed or not.
import { afterAll } from "vitest";
import { stopStartedApps } from "./app";
import { removeTempDirs } from "./tempDirs";

afterAll(async () => {
  await stopStartedApps();
  removeTempDirs();
});
