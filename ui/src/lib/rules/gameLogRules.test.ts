import { describe, expect, it } from 'vitest';
import { arrivedNote, classifyLine, killLabel, levelCounts, streamLabel, textForm, visibleLines, type LogEntry } from './gameLogRules';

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

describe('classifyLine', () => {
  it.each([
    ['[12:00:01] [Render thread/WARN] [net.minecraft.client]: x', 'stdout', 'warn', 'net.minecraft.client', 'x'],
    ['[12:00:01] [main/ERROR] [mixin]: bad', 'stdout', 'err', 'mixin', 'bad'],
    ['[12:00:01] [main/FATAL] [core] dead', 'stdout', 'err', 'core', 'dead'],
    ['[12:00:01] [main/DEBUG] [a.b]: d', 'stderr', 'verb', 'a.b', 'd'],
    ['[12:00:01] [main/TRACE] [a.b]: t', 'stdout', 'verb', 'a.b', 't'],
    ['[12:00:01] [main/NOTICE] [a.b]: n', 'stdout', 'info', 'a.b', 'n'],
    ['\tat java.lang.Thread.run(Exception.java:1)', 'stdout', 'err', 'jvm', '\tat java.lang.Thread.run(Exception.java:1)'],
    ['Caused by: SomeException', 'stdout', 'err', 'jvm', 'Caused by: SomeException'],
    ['OpenJDK warning: something', 'stdout', 'warn', 'jvm', 'OpenJDK warning: something'],
    ['plain line', 'stdout', 'info', 'stdout', 'plain line'],
    ['plain line', 'stderr', 'err', 'jvm', 'plain line']
  ])('%j on %s', (line, stream, level, src, msg) => {
    expect(classifyLine(line, stream)).toEqual({ level, src, msg });
  });
});

describe('the stream pill and the paused note', () => {
  it.each([
    [true, true, true, 'LIVE'],
    [false, true, true, 'PAUSED'],
    [true, false, true, 'ENDED'],
    [false, false, true, 'ENDED'],
    [true, false, false, 'IDLE']
  ])('following %s, running %s, lines %s → %s', (following, running, hasLines, label) => {
    expect(streamLabel(following, running, hasLines)).toBe(label);
  });

  it('names the lines that came during a pause, and nothing without them', () => {
    expect(arrivedNote(0)).toBeNull();
    expect(arrivedNote(1234)).toBe('новых строк: 1234');
  });
});
