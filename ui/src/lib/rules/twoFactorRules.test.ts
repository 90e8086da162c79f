import { describe, expect, it } from 'vitest';
import { cellInput, countdownText, distribute, submittable } from './twoFactorRules';

const empty = ['', '', '', '', '', ''];

describe('distribute', () => {
  it('six digits with a blank in the middle fill all cells and focus the last', () => {
    expect(distribute(empty, 0, '123 456')).toEqual({ cells: ['1', '2', '3', '4', '5', '6'], recovery: null, focus: { kind: 'cell', index: 5 } });
  });
  it('three digits into cell 4 fill cells 4 and 5 and drop the third', () => {
    expect(distribute(empty, 4, '789')).toEqual({ cells: ['', '', '', '', '7', '8'], recovery: null, focus: { kind: 'cell', index: 5 } });
  });
  it('two digits into cell 1 focus cell 3', () => {
    expect(distribute(empty, 1, '12').focus).toEqual({ kind: 'cell', index: 3 });
  });
  it('a text with a hyphen becomes the recovery code, upper-cased and cut to 12', () => {
    expect(distribute(empty, 0, ' abcd-efgh-ijkl-mnop ')).toEqual({ cells: empty, recovery: 'ABCD-EFGH-IJ', focus: { kind: 'recovery' } });
  });
  it('a text without digits does nothing', () => {
    expect(distribute(empty, 2, ' ,. ')).toEqual({ cells: empty, recovery: null, focus: null });
  });
});

describe('cellInput', () => {
  it.each([
    ['a digit moves to the next cell', 2, '7', '', ['', '', '7', '', '', ''], null, { kind: 'cell', index: 3 }],
    ['a digit in the last cell stays', 5, '7', '', ['', '', '', '', '', '7'], null, null],
    ['clearing a cell stays', 2, '', '4', empty, null, null],
    ['a letter switches to recovery mode', 1, 'q', '', empty, 'Q', { kind: 'recovery' }],
    ['a hyphen switches to recovery mode', 1, '-', '', empty, '-', { kind: 'recovery' }],
    ['another sign puts the previous value back', 3, '#', '9', ['', '', '', '9', '', ''], null, null]
  ] as const)('%s', (_, i, value, prev, cells, recovery, focus) => {
    const start = [...empty];
    start[i] = prev;
    expect(cellInput(start, i, value, prev)).toEqual({ cells, recovery, focus });
  });
  it('more than one character is distributed', () => {
    expect(cellInput(empty, 0, '123456', '').cells).toEqual(['1', '2', '3', '4', '5', '6']);
  });
});

describe('countdownText', () => {
  it.each([
    [60, '01:00'],
    [59, '00:59'],
    [5, '00:05'],
    [0, '00:00'],
    [-3, '00:00']
  ])('%d → %s', (sec, text) => expect(countdownText(sec)).toBe(text));
});

describe('submittable', () => {
  it.each([
    ['six digits', false, false, '', ['1', '2', '3', '4', '5', '6'], true],
    ['five digits', false, false, '', ['1', '2', '3', '4', '5', ''], false],
    ['busy', true, false, '', ['1', '2', '3', '4', '5', '6'], false],
    ['recovery of 7', false, true, 'ABCD-EF', empty, false],
    ['recovery of 8', false, true, 'ABCD-EFG', empty, true],
    ['recovery trimmed', false, true, ' ABCDEFG ', empty, false]
  ])('%s', (_, busy, mode, recovery, cells, ok) => expect(submittable(busy, mode, recovery, cells)).toBe(ok));
});
