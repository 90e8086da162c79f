import { describe, expect, it } from 'vitest';
import { dayWord, expiryText, headImageUrl, playedState, playTimeText, privilegeCountText, privilegeRows, privilegeStatus, topBuilds } from './profileRules';
import type { ServerProfile } from '../native/types';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const inDays = (d: number) => new Date(NOW + d * 86_400_000).toISOString();

describe('playTimeText', () => {
  it.each([
    [0, '0 мин'],
    [59, '59 мин'],
    [60, '1 ч'],
    [61, '1 ч 1 мин'],
    [125, '2 ч 5 мин'],
    [null, '—']
  ])('%s → %s', (m, text) => expect(playTimeText(m)).toBe(text));
});

describe('dayWord', () => {
  it.each([
    [1, 'день'],
    [2, 'дня'],
    [5, 'дней'],
    [11, 'дней'],
    [12, 'дней'],
    [21, 'день'],
    [22, 'дня'],
    [111, 'дней']
  ])('%d %s', (n, word) => expect(dayWord(n)).toBe(word));
});

describe('privilege expiry', () => {
  it.each([
    ['no end', null, 'бессрочно', 'active'],
    ['unreadable', 'soon', 'срок неизвестен', 'active'],
    ['21 days', inDays(21), `до ${new Date(NOW + 21 * 86_400_000).toLocaleDateString('ru-RU')} · 21 день`, 'expiring'],
    ['22 days', inDays(22), `до ${new Date(NOW + 22 * 86_400_000).toLocaleDateString('ru-RU')} · 22 дня`, 'active'],
    ['yesterday', inDays(-1), `до ${new Date(NOW - 86_400_000).toLocaleDateString('ru-RU')} · истекла`, 'expired']
  ])('%s', (_, at, text, status) => {
    expect(expiryText(at, NOW)).toBe(text);
    expect(privilegeStatus(at, NOW)).toBe(status);
  });
});

const profiles = [
  { id: 'alpha', title: 'Альфа', coverUrl: 'https://x/a.png' },
  { id: 'beta', title: 'Бета' },
  { id: 'gamma', title: 'Гамма' },
  { id: 'delta', title: 'Дельта' }
] as ServerProfile[];

describe('privilegeRows', () => {
  it('puts the global one first and marks server ones as on top of it', () => {
    const rows = privilegeRows(
      {
        global: { slug: 'vip', level: 2, expiresAt: null },
        servers: [
          { slug: 'pro', level: 4, serverSlug: 'alpha', expiresAt: null },
          { slug: 'pro', level: 3, serverSlug: 'gone', expiresAt: null }
        ]
      },
      profiles
    );
    expect(rows.map((r) => [r.key, r.level, r.scope])).toEqual([
      ['global', 2, 'Глобально · все серверы'],
      ['alpha:pro', 4, 'Альфа · поверх глобальной'],
      ['gone:pro', 3, 'gone · поверх глобальной']
    ]);
  });
  it('server ones without a global one name only the server', () => {
    expect(privilegeRows({ global: null, servers: [{ slug: 'p', level: 1, serverSlug: 'beta', expiresAt: null }] }, profiles)[0]?.scope).toBe('Бета');
  });
  it('counts rows with one word form for one', () => {
    expect([privilegeCountText(1), privilegeCountText(2), privilegeCountText(0)]).toEqual(['1 активна', '2 активных', '0 активных']);
  });
});

describe('builds played most', () => {
  const played = [
    { serverSlug: 'beta', minutes: 30 },
    { serverSlug: 'gone', minutes: 900 },
    { serverSlug: 'alpha', minutes: 120 },
    { serverSlug: 'delta', minutes: 5 },
    { serverSlug: 'gamma', minutes: 60 }
  ];
  it('keeps the three most played that are still in the catalog', () => {
    expect(topBuilds(played, profiles).map((b) => [b.slug, b.minutes])).toEqual([
      ['alpha', 120],
      ['gamma', 60],
      ['beta', 30]
    ]);
  });
  it.each([
    ['stats failed, nothing played', true, [], profiles, 'failed'],
    ['catalog not loaded', false, played, null, 'loading'],
    ['all closed', false, [{ serverSlug: 'gone', minutes: 3 }], profiles, 'closed'],
    ['never played', false, [], profiles, 'never']
  ] as const)('empty state: %s', (_, failed, p, list, state) => expect(playedState(failed, p, list)).toBe(state));
});

describe('headImageUrl', () => {
  it('encodes the login', () => {
    expect(headImageUrl('http://h', 'a b/c', 160)).toBe('http://h/api/v1/skins/skin/a%20b%2Fc/head?size=160');
    expect(headImageUrl('http://h', '', 160)).toBeNull();
  });
});
