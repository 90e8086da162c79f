import { describe, expect, it } from 'vitest';
import { rowAt, rowIndex, rowOffsets, rowRange } from './logWindow';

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
