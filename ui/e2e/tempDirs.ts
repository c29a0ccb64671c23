// Temporary folders of the end-to-end tests and the interface benchmarks.
// Everything a test process makes goes below one folder of its own,
// "brolvek-e2e-<pid>-XXXXXX" in the temporary folder ($TMPDIR, else /tmp):
// removed when its test file ends (see cleanup.ts) or the process exits, and
// one left by a process killed before that is removed by the next process
// that makes one. BROLVEK_E2E_KEEP=1 keeps them for a look afterwards (until
// that next process).
import { lstatSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PREFIX = "brolvek-e2e";
let root: string | undefined;

/** A new folder whose name starts with `prefix`, removed with the process's folder. */
export function tempDir(prefix: string): string {
  return mkdtempSync(join(processRoot(), prefix));
}

/** Removes the process's folder and everything in it. */
export function removeTempDirs(): void {
  if (!root || process.env.BROLVEK_E2E_KEEP) return;
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  root = undefined;
}

function processRoot(): string {
  if (root) return root;
  removeEnded();
  root = mkdtempSync(join(tmpdir(), `${PREFIX}-${process.pid}-`));
  process.once("exit", removeTempDirs);
  return root;
}

/** The process that made a folder of this kind, by its name; 0 for another name. */
function makerOf(name: string): number {
  const match = /^brolvek-e2e-(\d+)-[A-Za-z0-9]{6}$/.exec(name);
  return match ? Number(match[1]) : 0;
}

function running(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code !== "ESRCH";
  }
}

// This user's folders whose process has ended.
function removeEnded(): void {
  const uid = process.getuid?.();
  for (const name of readdirSync(tmpdir())) {
    const pid = makerOf(name);
    if (!pid || running(pid)) continue;
    const path = join(tmpdir(), name);
    try {
      const info = lstatSync(path);
      if (info.isDirectory() && info.uid === uid) rmSync(path, { recursive: true, force: true });
    } catch {
      // Gone already: another process removed it first.
    }
  }
}
