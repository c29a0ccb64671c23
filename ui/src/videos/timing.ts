// A run's stage times: the total, the share of each stage, and the one that took longest.

export interface StageTiming {
  stage: string;
  status: string;
  duration_ms: number;
  started_at: string | null;
  ended_at: string | null;
}

export interface TimingRow extends StageTiming {
  share: number;
  /** Width of its bar in percent: never thinner than 2 %. */
  bar: number;
  caption: "failed" | "skipped" | "tiny" | "share";
  dominant: boolean;
}

export function totalMs(rows: StageTiming[]): number {
  return rows.reduce((sum, r) => sum + Math.max(0, r.duration_ms), 0);
}

export function timingRows(rows: StageTiming[]): TimingRow[] {
  const total = totalMs(rows);
  // The completed stage that took longest; the first one on a tie.
  let dominant = -1;
  rows.forEach((r, i) => {
    if (r.status === "completed" && (dominant < 0 || r.duration_ms > rows[dominant]!.duration_ms)) dominant = i;
  });
  return rows.map((r, i) => {
    const share = total > 0 ? r.duration_ms / total : 0;
    const caption = r.status === "failed" ? "failed" : r.status === "skipped" ? "skipped" : share < 0.005 ? "tiny" : "share";
    return { ...r, share, bar: Math.max(share * 100, 2), caption, dominant: i === dominant };
  });
}
