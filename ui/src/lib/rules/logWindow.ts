// Which rows of a long log are drawn: only those in view and a margin around
// them, placed by the heights drawn rows had (a row that wraps is taller) and
// an estimate for the rest. A game printing a thousand lines a second then
// costs a few dozen rows per update instead of the whole log.

/** Rows drawn beyond the view on each side, so a wheel notch finds them there. */
export const OVERSCAN_PX = 600;

/**
 * Top of every row: offsets[i] for row i, offsets[ids.length] the whole height.
 * Rows not drawn yet count `estimate`.
 */
export function rowOffsets(ids: readonly number[], heights: ReadonlyMap<number, number>, estimate: number): Float64Array {
  const offsets = new Float64Array(ids.length + 1);
  for (let i = 0; i < ids.length; i++) offsets[i + 1] = (offsets[i] ?? 0) + (heights.get(ids[i] ?? -1) ?? estimate);
  return offsets;
}

/** The row under the height `y` (the last one below the end, the first one above the top); 0 without rows. */
export function rowAt(offsets: Float64Array, y: number): number {
  const rows = offsets.length - 1;
  if (rows <= 0) return 0;
  let lo = 0;
  let hi = rows - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((offsets[mid] ?? 0) <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export interface RowRange {
  /** First drawn row. */
  start: number;
  /** One past the last drawn row. */
  end: number;
}

/** The rows to draw for a view of `height` scrolled to `top`, with `margin` beyond each edge. */
export function rowRange(offsets: Float64Array, top: number, height: number, margin = OVERSCAN_PX): RowRange {
  const rows = offsets.length - 1;
  if (rows <= 0) return { start: 0, end: 0 };
  const start = rowAt(offsets, top - margin);
  const end = rowAt(offsets, top + height + margin) + 1;
  return { start, end: Math.min(end, rows) };
}

/** Drawn rows the view keeps beyond each edge before the rows around it are drawn anew. */
export const KEEP_PX = 200;

/**
 * `drawn` itself while it still covers the view and `keep` beyond each edge (within the log),
 * so a wheel notch moves only the view and the rows are drawn anew once every few notches;
 * else the rows around the view with `margin`, as rowRange draws them.
 */
export function keptRange(drawn: RowRange, offsets: Float64Array, top: number, height: number, margin = OVERSCAN_PX, keep = KEEP_PX): RowRange {
  const rows = offsets.length - 1;
  if (drawn.start < drawn.end && drawn.end <= rows) {
    const from = offsets[drawn.start] ?? 0;
    const to = offsets[drawn.end] ?? 0;
    const covered = from <= Math.max(0, top - keep) && to >= Math.min(offsets[rows] ?? 0, top + height + keep);
    // Rows that shrank once measured must not leave hundreds drawn.
    if (covered && to - from <= height + 4 * margin) return drawn;
  }
  return rowRange(offsets, top, height, margin);
}

/** Where the row `id` is among `rows` (ids rising, as the log keeps them); -1 when it is not there. */
export function rowIndex(rows: readonly { id: number }[], id: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const at = rows[mid]?.id ?? 0;
    if (at === id) return mid;
    if (at < id) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
