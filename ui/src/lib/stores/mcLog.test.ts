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

  it('a paused view keeps its rows while the store turns over, counts what came, and follows again on release', async () => {
    await log.mcLog.start();
    const print = (n: number, tag: string) => {
      for (let i = 0; i < n; i++) native.emit('launcher://mc-stdout', { stream: 'stdout', line: `${tag}${i}` });
      vi.advanceTimersByTime(50);
    };
    const view = new log.HeldLog(log.mcLog);
    print(1500, 'a');
    view.hold();
    const shown = view.entries;
    const counts = view.counts;
    // A game at a thousand lines a second turns the 2,000 kept lines over several times.
    for (let s = 0; s < 6; s++) print(1000, `b${s}-`);
    expect(log.mcLog.entries).toHaveLength(2000);
    expect(log.mcLog.entries[0]?.msg).toBe('b4-0');
    expect(view.entries).toBe(shown);
    expect(view.entries[0]?.msg).toBe('a0');
    expect(view.counts).toBe(counts);
    expect(view.arrived).toBe(6000);
    view.hold(); // a second pause keeps the first one's rows
    expect(view.arrived).toBe(6000);
    view.release();
    expect(view.paused).toBe(false);
    expect(view.arrived).toBe(0);
    expect(view.entries).toBe(log.mcLog.entries);
  });

  it('clearing a paused view empties it and counts only what comes after', async () => {
    await log.mcLog.start();
    const view = new log.HeldLog(log.mcLog);
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'x' });
    vi.advanceTimersByTime(50);
    view.hold();
    view.clear();
    expect(view.entries).toEqual([]);
    expect(view.paused).toBe(true);
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'y' });
    vi.advanceTimersByTime(50);
    expect(view.entries).toEqual([]);
    expect(view.arrived).toBe(1);
  });
});
