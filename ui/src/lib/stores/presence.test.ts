import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let p: typeof import('./presence');
let confirm: boolean;

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_000_000 });
  vi.resetModules();
  confirm = true;
  native = new ScriptedNative({
    discord_set_activity: () => confirm,
    discord_clear_activity: () => null
  });
  installNative(native);
  p = await import('./presence');
});

afterEach(() => vi.useRealTimers());

const sets = () => native.argsOf('discord_set_activity');

describe('screen text', () => {
  it.each([
    ['/catalog', 'Выбирает сборку'],
    ['/settings', 'В настройках'],
    ['/profile', 'В профиле'],
    ['/debug', 'Смотрит лог'],
    ['/uninstall', 'Удаляет лаунчер'],
    ['/', 'Входит в аккаунт'],
    ['/2fa', 'Входит в аккаунт'],
    ['/card/alpha', 'В лаунчере'],
    ['/download/alpha', 'В лаунчере']
  ])('%s → %s', (path, text) => {
    expect(p.screenText(path)).toBe(text);
  });
});

describe('activity texts', () => {
  it.each([
    [
      { kind: 'browsing', screen: 'В профиле' },
      { details: 'В лаунчере', state: 'В профиле' }
    ],
    [
      { kind: 'installing', title: 'Alpha', percent: 0 },
      { details: 'Alpha', state: 'Устанавливает · 0%' }
    ],
    [
      { kind: 'installing', title: 'Alpha', percent: null },
      { details: 'Alpha', state: 'Устанавливает' }
    ],
    [
      { kind: 'playing', title: 'Alpha', server: 'Север' },
      { details: 'Alpha', state: 'На сервере Север' }
    ],
    [
      { kind: 'playing', title: 'Alpha', server: null },
      { details: 'Alpha', state: 'В игре' }
    ],
    [
      { kind: 'updating', version: '0.6.0' },
      { details: 'Обновляет лаунчер', state: 'Версия 0.6.0' }
    ]
  ] as const)('%j', (state, activity) => {
    expect(p.activityOf(state)).toEqual(activity);
  });
});

describe('pacing', () => {
  it('three changes within a second after a send make one more call 15 s later with the last state', async () => {
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    vi.advanceTimersByTime(300);
    p.presence.set({ kind: 'browsing', screen: 'B' });
    p.presence.set({ kind: 'browsing', screen: 'C' });
    p.presence.set({ kind: 'browsing', screen: 'D' });
    expect(sets()).toHaveLength(1);
    vi.advanceTimersByTime(14_699);
    expect(sets()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sets()).toEqual([
      { details: 'В лаунчере', state: 'A' },
      { details: 'В лаунчере', state: 'D' }
    ]);
  });

  it('the same state twice makes no second call once Discord confirmed it', async () => {
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    vi.advanceTimersByTime(20_000);
    p.presence.set({ kind: 'browsing', screen: 'A' });
    vi.advanceTimersByTime(20_000);
    expect(sets()).toHaveLength(1);
  });

  it('a refused activity is sent again at the next change', async () => {
    confirm = false;
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    vi.advanceTimersByTime(16_000);
    confirm = true;
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    expect(sets()).toHaveLength(2);
  });
});

describe('hidden window', () => {
  it('hiding while browsing clears at once; showing again sends the browsing texts', async () => {
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    p.presence.setHidden(true);
    expect(native.count('discord_clear_activity')).toBe(1);
    p.presence.setHidden(false);
    vi.advanceTimersByTime(15_000);
    await settle();
    expect(sets()).toEqual([
      { details: 'В лаунчере', state: 'A' },
      { details: 'В лаунчере', state: 'A' }
    ]);
  });

  it('hiding while playing changes nothing', async () => {
    p.presence.set({ kind: 'playing', title: 'Alpha', server: null });
    await settle();
    p.presence.setHidden(true);
    vi.advanceTimersByTime(30_000);
    expect(native.count('discord_clear_activity')).toBe(0);
    expect(sets()).toHaveLength(1);
  });

  it('clearing twice calls once', async () => {
    p.presence.set({ kind: 'browsing', screen: 'A' });
    await settle();
    p.presence.setHidden(true);
    p.presence.set({ kind: 'browsing', screen: 'B' });
    expect(native.count('discord_clear_activity')).toBe(1);
  });
});
