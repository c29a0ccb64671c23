// @vitest-environment node
// The type check's unused-export rule, run with the unit tests too, so that a
// change which leaves an export without a user fails before it lands.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { findUnusedExports } from "../../scripts/unused-exports.mjs";

const projectDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

test("every export of the interface has a user", () => {
  expect(findUnusedExports(projectDir)).toEqual([]);
}, 180_000);
