import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative } from '../../test/native';

let native: ScriptedNative;
let log: typeof import('./mcLog.svelte');

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date(2026, 0, 2, 9, 5, 7, 42) });
  vi.resetModules();
  native = new ScriptedNative();
  installNative(native);
  log = await import('./mcLog.svelte');
});

afterEach(() => vi.useRealTimers());

describe('the log', () => {
  it('batches lines and flushes every 50 ms with local receipt times', async () => {
    await log.mcLog.start();
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'one' });
    native.emit('launcher://mc-stdout', { stream: 'stderr', line: 'two' });
    expect(log.mcLog.entries).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(log.mcLog.entries).toEqual([
      { id: 0, ts: '09:05:07.042', level: 'info', src: 'stdout', msg: 'one', stream: 'stdout' },
      { id: 1, ts: '09:05:07.042', level: 'err', src: 'jvm', msg: 'two', stream: 'stderr' }
    ]);
  });

  it('keeps the last 2,000 of 2,500 lines received within one flush', async () => {
    await log.mcLog.start();
    for (let i = 0; i < 2500; i++) native.emit('launcher://mc-stdout', { stream: 'stdout', line: `l${i}` });
    vi.advanceTimersByTime(50);
    const entries = log.mcLog.entries;
    expect(entries).toHaveLength(2000);
    expect(entries[0]?.id).toBe(500);
    expect(entries[1999]?.id).toBe(2499);
  });

  it('a clear between receive and flush drops the pending lines and restarts the ids', async () => {
    await log.mcLog.start();
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'gone' });
    log.mcLog.clear();
    vi.advanceTimersByTime(50);
    expect(log.mcLog.entries).toEqual([]);
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'kept' });
    vi.advanceTimersByTime(50);
    expect(log.mcLog.entries.map((e) => [e.id, e.msg])).toEqual([[0, 'kept']]);
  });

  it('keeps the counts per level equal to a recount while lines come and leave', async () => {
    const { levelCounts } = await import('../rules/gameLogRules');
    await log.mcLog.start();
    const lines = ['[t] [main/ERROR] [a]: e', '[t] [main/WARN] [a]: w', '[t] [main/DEBUG] [a]: d', 'plain'];
    // Batches that fill the log, overflow it within one flush and turn it over more than once.
    for (const batch of [7, 1993, 1, 2500, 640]) {
      for (let i = 0; i < batch; i++) native.emit('launcher://mc-stdout', { stream: 'stdout', line: lines[(i * 7 + batch) % 4] });
      vi.advanceTimersByTime(50);
      expect(log.mcLog.counts).toEqual(levelCounts(log.mcLog.entries));
    }
    log.mcLog.clear();
    expect(log.mcLog.counts).toEqual({ all: 0, info: 0, warn: 0, err: 0, verb: 0 });
  });

  it('replaces the entries at most once per period', async () => {
    await log.mcLog.start();
    const seen = new Set([log.mcLog.entries]);
    for (let i = 0; i < 300; i++) native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'x' });
    for (let t = 0; t < 20; t++) {
      vi.advanceTimersByTime(50);
      seen.add(log.mcLog.entries);
    }
    expect(seen.size).toBe(2);
  });

  it('starts once per page', async () => {
    await log.mcLog.start();
    await log.mcLog.start();
    expect(native.listening('launcher://mc-stdout')).toBe(1);
  });
});
