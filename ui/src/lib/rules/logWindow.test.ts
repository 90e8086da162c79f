import { describe, expect, it } from 'vitest';
import { keptRange, rowAt, rowIndex, rowOffsets, rowRange } from './logWindow';

// Five rows with ids 10..14; row 12 was drawn wrapped over three lines.
const offsets = rowOffsets(
  [10, 11, 12, 13, 14],
  new Map([
    [12, 54],
    [13, 18]
  ]),
  20
);

describe('log window', () => {
  it('places drawn rows by their height and the others by the estimate', () => {
    expect([...offsets]).toEqual([0, 20, 40, 94, 112, 132]);
  });

  it.each([
    [-5, 0],
    [0, 0],
    [19.9, 0],
    [20, 1],
    [93, 2],
    [94, 3],
    [131, 4],
    [5000, 4]
  ])('the row under %d is %d', (y, row) => expect(rowAt(offsets, y)).toBe(row));

  it.each([
    // top, height, margin: the drawn rows
    [0, 40, 0, { start: 0, end: 3 }],
    [50, 30, 0, { start: 2, end: 3 }],
    [50, 30, 30, { start: 1, end: 4 }],
    [112, 20, 0, { start: 4, end: 5 }],
    [0, 0, 0, { start: 0, end: 1 }],
    [0, 1000, 600, { start: 0, end: 5 }]
  ])('scrolled to %d with a view of %d and a margin of %d', (top, height, margin, range) => expect(rowRange(offsets, top, height, margin)).toEqual(range));

  it('keeps the drawn rows while they hold the view and a margin, and draws anew when they do not', () => {
    // Twenty rows of 20 px: 400 px of log.
    const even = rowOffsets(
      Array.from({ length: 20 }, (_, i) => i),
      new Map(),
      20
    );
    const drawn = { start: 2, end: 12 }; // 40..240 px
    expect(keptRange(drawn, even, 100, 40, 60, 40)).toBe(drawn);
    expect(keptRange(drawn, even, 60, 40, 60, 40)).toEqual({ start: 0, end: 9 }); // 40 px above the view's top is not kept
    expect(keptRange(drawn, even, 170, 40, 60, 40)).toEqual({ start: 5, end: 14 }); // nor 40 px below its foot
    // At the log's top and end the log's own edge is enough.
    expect(keptRange({ start: 0, end: 8 }, even, 0, 100, 60, 40)).toEqual({ start: 0, end: 8 });
    expect(keptRange({ start: 10, end: 20 }, even, 300, 100, 60, 40)).toEqual({ start: 10, end: 20 });
    // Rows that came in below the drawn end while the view follows it: drawn anew.
    expect(keptRange({ start: 10, end: 18 }, even, 300, 100, 60, 40)).toEqual({ start: 12, end: 20 });
    // A range from a longer log, or one grown far beyond the view, is drawn anew.
    expect(keptRange({ start: 10, end: 25 }, even, 300, 100, 60, 40)).toEqual({ start: 12, end: 20 });
    expect(keptRange({ start: 0, end: 20 }, even, 200, 20, 10, 40)).toEqual({ start: 9, end: 12 });
    expect(keptRange({ start: 0, end: 0 }, even, 0, 100, 60, 40)).toEqual({ start: 0, end: 9 });
  });

  it('an empty log draws nothing', () => {
    const none = rowOffsets([], new Map(), 20);
    expect([...none]).toEqual([0]);
    expect(rowAt(none, 10)).toBe(0);
    expect(rowRange(none, 0, 500)).toEqual({ start: 0, end: 0 });
  });

  it.each([
    // ids (a filtered log skips some), the id looked for, where it is
    [[3, 5, 9, 12], 3, 0],
    [[3, 5, 9, 12], 12, 3],
    [[3, 5, 9, 12], 9, 2],
    [[3, 5, 9, 12], 7, -1],
    [[3, 5, 9, 12], 1, -1],
    [[3, 5, 9, 12], 20, -1],
    [[], 0, -1]
  ])('among %j the row %d is at %d', (ids, id, at) =>
    expect(
      rowIndex(
        ids.map((i) => ({ id: i })),
        id
      )
    ).toBe(at)
  );
});
