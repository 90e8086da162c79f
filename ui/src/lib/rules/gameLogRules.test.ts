import { describe, expect, it } from 'vitest';
import { killLabel, levelCounts, textForm, visibleLines } from './gameLogRules';
import type { LogEntry } from '../stores/mcLog.svelte';

const line = (id: number, level: LogEntry['level'], msg: string): LogEntry => ({ id, ts: '12:00:01.005', level, src: 'main', msg, stream: 'stdout' });
const lines = [line(1, 'info', 'a'), line(2, 'err', 'b'), line(3, 'warn', 'c'), line(4, 'err', 'd'), line(5, 'verb', 'e')];

describe('game log', () => {
  it('counts every level on all lines whatever the filter', () => {
    expect(levelCounts(lines)).toEqual({ all: 5, info: 1, warn: 1, err: 2, verb: 1 });
  });
  it('the err filter keeps only error lines and the text form pads the level to 4', () => {
    expect(textForm(visibleLines(lines, 'err'))).toBe('12:00:01.005 ERR  [main] b\n12:00:01.005 ERR  [main] d');
  });
  it.each([
    ['info', 'INFO'],
    ['warn', 'WARN'],
    ['verb', 'VERB']
  ] as const)('%s reads %s', (level, label) => expect(textForm([line(9, level, 'x')])).toBe(`12:00:01.005 ${label} [main] x`));
  it('a filter without lines gives an empty text', () => {
    expect(textForm(visibleLines([line(1, 'info', 'a')], 'err'))).toBe('');
  });
  it.each([
    [true, 42, 'Завершаю…'],
    [false, 0, 'Нечего убивать'],
    [false, 4242, 'Завершить PID 4242']
  ])('kill button while killing=%s pid=%d', (killing, pid, label) => expect(killLabel(killing, pid)).toBe(label));
});
