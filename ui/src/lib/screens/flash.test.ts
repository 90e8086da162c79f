import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Flash } from './flash.svelte';

describe('Flash', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('rests, shows for the given time and rests again', () => {
    const f = new Flash<'idle' | 'ok'>('idle');
    expect(f.value).toBe('idle');
    f.show('ok', 1500);
    expect(f.value).toBe('ok');
    vi.advanceTimersByTime(1499);
    expect(f.value).toBe('ok');
    vi.advanceTimersByTime(1);
    expect(f.value).toBe('idle');
  });

  it('a second show restarts the wait instead of ending with the first one', () => {
    const f = new Flash<string | null>(null);
    f.show('first', 2000);
    vi.advanceTimersByTime(1500);
    f.show('second', 2000);
    vi.advanceTimersByTime(1000);
    expect(f.value).toBe('second');
    vi.advanceTimersByTime(1000);
    expect(f.value).toBeNull();
  });

  it('hold and stop keep the value past an earlier timer', () => {
    const f = new Flash<'idle' | 'saving' | 'ok'>('idle');
    f.show('ok', 1000);
    f.hold('saving');
    vi.advanceTimersByTime(5000);
    expect(f.value).toBe('saving');
    f.show('ok', 1000);
    f.stop();
    vi.advanceTimersByTime(5000);
    expect(f.value).toBe('ok');
  });
});
