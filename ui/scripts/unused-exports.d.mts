/** The exports of src/ that nothing uses, as "file:line: name", sorted. */
export function findUnusedExports(projectDir: string): string[];
