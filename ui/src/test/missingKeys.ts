// Every test that renders text fails when the page asks for a key that no
// catalogue holds (the catalogue test checks that all eight hold the same keys).
import { afterEach } from "vitest";
import { onMissingKey } from "../i18n";

const missing = new Set<string>();
onMissingKey((key) => missing.add(key));

afterEach(() => {
  const asked = [...missing].sort();
  missing.clear();
  if (asked.length > 0) throw new Error(`text keys that no catalogue holds: ${asked.join(", ")}`);
});
