import { describe, expect, it } from "vitest";
import { sameNamed, type ConfigPreset } from "./ConfigPresets";

const preset = (name: string) => ({ id: name, name, config: {} }) as unknown as ConfigPreset;

describe("saving under an existing configuration name", () => {
  const presets = [preset("Podcast"), preset("émission"), preset("Straße")];
  it.each([
    ["podcast", "Podcast"],
    ["  PODCAST ", "Podcast"],
    ["émission", "émission"],
    // The database folds only A to Z, so these save as new presets.
    ["Émission", undefined],
    ["STRASSE", undefined],
    ["straße", "Straße"],
    ["   ", undefined],
  ])("%j replaces %s", (typed, replaced) => {
    expect(sameNamed(presets, typed)?.name).toBe(replaced);
  });
});
