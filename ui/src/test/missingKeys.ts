// Every test that renders text fails when the page asks for a key that no
// catalogue holds (the catalogue test checks that all eight hold the same keys).
import { afterEach } from "vitest";
import { onMissingKey } from "../i18n";

const missing = new Set<string>();
let allowed = false;
onMissingKey((key) => {
  if (!allowed) missing.add(key);
});

/** For the few tests about the fallback itself: unknown keys are asked on purpose. */
export function allowMissingKeys(): void {
  allowed = true;
}

afterEach(() => {
  const asked = [...missing].sort();
  missing.clear();
  allowed = false;
  if (asked.length > 0) throw new Error(`text keys that no catalogue holds: ${asked.join(", ")}`);
});
