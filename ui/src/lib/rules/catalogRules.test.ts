import { describe, expect, it } from 'vitest';
import {
  activeFilterCount,
  averageOnline,
  chipCounts,
  difficulty,
  filterProfiles,
  genres,
  hoursFrom,
  isNew,
  loaderLabel,
  loaders,
  NO_FILTERS,
  orderProfiles,
  statusLine,
  versions,
  type Filters
} from './catalogRules';
import type { ServerProfile } from '../native/types';

const NOW = Date.parse('2026-06-01T00:00:00Z');
const daysAgo = (d: number) => new Date(NOW - d * 86_400_000).toISOString();
const p = (id: string, over: Partial<ServerProfile> = {}): ServerProfile => ({ id, title: id.toUpperCase(), ...over });

const list: ServerProfile[] = [
  p('alpha', {
    tags: ['tech', 'magic'],
    tagLabels: ['Техно', 'Магия'],
    mcVersion: '1.20.1',
    loader: 'Forge',
    onlineNow: 10,
    slotsMax: 10,
    modsCount: 300,
    dailyPeak: 5
  }),
  p('beta', {
    tags: ['magic'],
    tagLabels: ['Волшебство'],
    mcVersion: '1.21',
    loader: 'NeoForge',
    onlineNow: 2,
    slotsMax: 0,
    modsCount: 460,
    dailyPeak: 40,
    openDate: daysAgo(3)
  }),
  p('gamma', { tags: ['rpg'], tagLabels: [], mcVersion: '1.12.2', loader: '', onlineNow: 0, modsCount: 10, openDate: daysAgo(40), featured: true }),
  p('delta', { title: 'Дельта', mcVersion: '1.20.1', loader: 'fabric', onlineNow: 6, slotsMax: 20, description: 'Есть Create и AE2', dailyPeak: 40 })
];

const ctx = (over: Partial<{ favorites: Set<string>; modHits: Set<string> }> = {}) => ({
  favorites: over.favorites ?? new Set<string>(),
  modHits: over.modHits ?? new Set<string>(),
  now: NOW
});
const ids = (ps: ServerProfile[]) => ps.map((x) => x.id);
const f = (over: Partial<Filters>): Filters => ({ ...NO_FILTERS, states: [], ...over });

describe('filter rows', () => {
  it('genres keep first-occurrence order, the first label and a count', () => {
    expect(genres(list)).toEqual([
      { slug: 'tech', label: 'Техно', count: 1 },
      { slug: 'magic', label: 'Магия', count: 2 },
      { slug: 'rpg', label: 'rpg', count: 1 }
    ]);
  });
  it('versions descend as texts, loaders are lower-cased and ascend', () => {
    expect(versions(list)).toEqual(['1.21', '1.20.1', '1.12.2']);
    expect(loaders(list)).toEqual(['fabric', 'forge', 'neoforge']);
  });
  it('average online over all profiles', () => {
    expect(averageOnline(list)).toBe(4.5);
    expect(averageOnline([])).toBe(0);
  });
});

describe('profile facts', () => {
  it.each([
    [p('x', { openDate: daysAgo(30) }), true],
    [p('x', { openDate: daysAgo(31) }), false],
    [p('x', { openDate: 'вчера' }), false],
    [p('x'), false]
  ])('isNew %#', (profile, fresh) => expect(isNew(profile, NOW)).toBe(fresh));
  it.each([
    [450, '5'],
    [449, '3'],
    [250, '3'],
    [249, '1'],
    [undefined, '1']
  ])('difficulty of %s mods', (mods, d) => expect(difficulty(p('x', { modsCount: mods }))).toBe(d));
  it.each([
    [p('x', { loader: ' NEOFORGE ' }), 'NeoForge'],
    [p('x', { loader: 'forge' }), 'Forge'],
    [p('x', { loader: '', tags: ['hardcore', 'Fabric-API'] }), 'Fabric-api'],
    [p('x', { tags: ['rpg'] }), '']
  ])('loader label %#', (profile, label) => expect(loaderLabel(profile)).toBe(label));
});

describe('filtering', () => {
  it.each([
    ['genre', f({ genre: 'magic' }), ['alpha', 'beta']],
    ['version', f({ version: '1.20.1' }), ['alpha', 'delta']],
    ['loader', f({ loader: 'neoforge' }), ['beta']],
    ['high online', f({ states: ['online'] }), ['alpha', 'delta']],
    ['free slots keeps servers without a limit', f({ states: ['free-slots'] }), ['beta', 'gamma', 'delta']],
    ['new', f({ states: ['new'] }), ['beta']],
    ['difficulty', f({ difficulty: '3' }), ['alpha']],
    ['two states together', f({ states: ['online', 'free-slots'] }), ['delta']]
  ])('%s', (_, filters, expected) => expect(ids(filterProfiles(list, filters, '', ctx()))).toEqual(expected));

  it('favourites filter', () => {
    expect(ids(filterProfiles(list, f({ states: ['fav'] }), '', ctx({ favorites: new Set(['gamma']) })))).toEqual(['gamma']);
  });

  it('the query looks at the texts and at mod hits regardless of case', () => {
    expect(ids(filterProfiles(list, f({}), '  create ', ctx()))).toEqual(['delta']);
    expect(ids(filterProfiles(list, f({}), 'ae2', ctx({ modHits: new Set(['BETA']) })))).toEqual(['beta', 'delta']);
    expect(ids(filterProfiles(list, f({}), '1.12', ctx()))).toEqual(['gamma']);
  });
});

describe('order', () => {
  const favs = new Set(['delta', 'gamma', 'beta']);
  it('favourites by hours first, then featured, then the sort; a featured favourite is only with the favourites', () => {
    const order = orderProfiles(list, list, favs, { delta: 3, beta: 3, gamma: 9 }, 'popular');
    expect(ids(order)).toEqual(['gamma', 'beta', 'delta', 'alpha']);
  });
  it.each([
    ['popular: peak, then online', 'popular', ['delta', 'beta', 'alpha']],
    ['online', 'online', ['alpha', 'delta', 'beta']],
    ['new puts missing dates last', 'new', ['beta', 'alpha', 'delta']],
    ['name by the Russian collation (Cyrillic first)', 'name', ['delta', 'alpha', 'beta']]
  ] as const)('%s', (_, sort, expected) => {
    expect(ids(orderProfiles(list, list, new Set(), {}, sort)).filter((id) => id !== 'gamma')).toEqual(expected);
  });
  it('equal values keep the catalog order', () => {
    const same = [p('b'), p('a'), p('c')];
    expect(ids(orderProfiles(same, same, new Set(), {}, 'online'))).toEqual(['b', 'a', 'c']);
  });
});

describe('counts and badges', () => {
  it('chip counts: free slots only counts servers with a limit; favourites count unknown slugs', () => {
    expect(chipCounts(list, new Set(['alpha', 'gone']), NOW)).toEqual({ all: 4, online: 2, freeSlots: 1, fresh: 1, fav: 2 });
  });
  it('active filters', () => {
    expect(activeFilterCount(f({ genre: 'x', difficulty: '5', states: ['new', 'fav'] }))).toBe(4);
    expect(activeFilterCount(NO_FILTERS)).toBe(0);
  });
  it.each([
    [p('x', { updating: true, tps: 20 }), 'Обновление', 'updating'],
    [p('x', { tps: null }), 'офлайн', 'off'],
    [p('x', { tps: 19.96, onlineNow: 7 }), '7 · TPS 20.0', 'on'],
    [p('x', { tps: 0, onlineNow: 0 }), 'онлайн · TPS 0.0', 'on']
  ])('status line %#', (profile, text, kind) => expect(statusLine(profile)).toEqual({ text, kind }));
  it('hours are minutes / 60 rounded', () => {
    expect(hoursFrom([{ serverSlug: 'a', minutes: 89 }, { serverSlug: 'b', minutes: 91 }, { serverSlug: 'c' }])).toEqual({ a: 1, b: 2, c: 0 });
    expect(hoursFrom(undefined)).toEqual({});
  });
});
