import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let ModSearch: typeof import('./modSearch').ModSearch;
let hits: Set<string>[];

beforeEach(async () => {
  vi.useFakeTimers({ now: 0 });
  vi.resetModules();
  hits = [];
  native = new ScriptedNative({ search_by_mods: (a) => (a.query === 'crea' ? ['alpha', 'Beta'] : []) });
  installNative(native);
  ({ ModSearch } = await import('./modSearch'));
});

afterEach(() => vi.useRealTimers());

describe('mod search', () => {
  it('one character searches nothing', () => {
    new ModSearch((h) => hits.push(h)).change(' c ', null);
    vi.advanceTimersByTime(1000);
    expect(native.count('search_by_mods')).toBe(0);
    expect(hits.map((h) => h.size)).toEqual([0]);
  });

  it('searches once 300 ms after the last keystroke, with the token, upper-casing the slugs', async () => {
    const s = new ModSearch((h) => hits.push(h));
    s.change('cr', 'tok');
    vi.advanceTimersByTime(200);
    s.change('cre', 'tok');
    vi.advanceTimersByTime(200);
    s.change(' crea ', 'tok');
    vi.advanceTimersByTime(299);
    expect(native.count('search_by_mods')).toBe(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(native.argsOf('search_by_mods')).toEqual([{ query: 'crea', accessToken: 'tok' }]);
    expect([...(hits.at(-1) ?? [])]).toEqual(['ALPHA', 'BETA']);
  });

  it('drops an answer that comes after a newer query', async () => {
    let finish: (v: unknown) => void = () => {};
    native.on('search_by_mods', () => new Promise((ok) => (finish = ok)));
    const s = new ModSearch((h) => hits.push(h));
    s.change('crea', null);
    vi.advanceTimersByTime(300);
    await settle();
    s.change('x', null);
    finish(['alpha']);
    await settle();
    expect(hits.map((h) => [...h])).toEqual([[]]);
  });

  it('a failed search gives no hits', async () => {
    native.on('search_by_mods', () => {
      throw new Error('down');
    });
    const s = new ModSearch((h) => hits.push(h));
    s.change('crea', null);
    vi.advanceTimersByTime(300);
    await settle();
    expect(hits.map((h) => h.size)).toEqual([0]);
  });
});
