// Pure rules of the server catalog: the filter rows and their counts, the
// filter itself, the order of the shown list and a card's status line.

import type { ServerProfile } from '../native/types';

const NEW_FOR_MS = 30 * 86_400_000;

export type Sort = 'popular' | 'online' | 'new' | 'name';
export type StateFilter = 'online' | 'free-slots' | 'new' | 'fav';
export type Difficulty = 'all' | '1' | '3' | '5';

export const SORT_LABELS: Record<Sort, string> = {
  popular: 'по популярности',
  online: 'сейчас в игре ↓',
  new: 'сначала новые',
  name: 'по названию (А–Я)'
};

export const SORTS: Sort[] = ['popular', 'online', 'new', 'name'];

export const STATE_LABELS: Record<StateFilter, string> = {
  online: 'Высокий онлайн',
  'free-slots': 'Есть места',
  new: 'Новинки',
  fav: 'Избранное'
};

export const DIFFICULTY_LABELS: [Difficulty, string][] = [
  ['all', 'Любая'],
  ['1', 'Лёгкая'],
  ['3', 'Средняя'],
  ['5', 'Хардкор']
];

export interface Filters {
  genre: string;
  version: string;
  loader: string;
  states: StateFilter[];
  difficulty: Difficulty;
}

export const NO_FILTERS: Filters = { genre: 'all', version: 'all', loader: 'all', states: [], difficulty: 'all' };

export interface Genre {
  slug: string;
  label: string;
  count: number;
}

const n0 = (v: number | null | undefined): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function genres(profiles: readonly ServerProfile[]): Genre[] {
  const out: Genre[] = [];
  for (const p of profiles) {
    (p.tags ?? []).forEach((slug, i) => {
      const known = out.find((g) => g.slug === slug);
      if (known) return;
      out.push({ slug, label: p.tagLabels?.[i] ?? slug, count: 0 });
    });
  }
  for (const g of out) g.count = profiles.filter((p) => (p.tags ?? []).includes(g.slug)).length;
  return out;
}

export function versions(profiles: readonly ServerProfile[]): string[] {
  const set = new Set<string>();
  for (const p of profiles) if (p.mcVersion) set.add(p.mcVersion);
  return [...set].sort().reverse();
}

export function loaders(profiles: readonly ServerProfile[]): string[] {
  const set = new Set<string>();
  for (const p of profiles) if (p.loader) set.add(p.loader.toLowerCase());
  return [...set].sort();
}

export function loaderName(lower: string): string {
  return lower === 'neoforge' ? 'NeoForge' : capitalise(lower);
}

export function averageOnline(profiles: readonly ServerProfile[]): number {
  if (profiles.length === 0) return 0;
  return profiles.reduce((s, p) => s + n0(p.onlineNow), 0) / profiles.length;
}

export function isNew(p: ServerProfile, now: number): boolean {
  if (!p.openDate) return false;
  const t = Date.parse(p.openDate);
  if (Number.isNaN(t)) return false;
  return now - t <= NEW_FOR_MS;
}

export function difficulty(p: ServerProfile): Difficulty {
  const mods = n0(p.modsCount);
  if (mods >= 450) return '5';
  if (mods >= 250) return '3';
  return '1';
}

export function loaderLabel(p: ServerProfile): string {
  const own = (p.loader ?? '').trim().toLowerCase();
  if (own) return loaderName(own);
  const tag = (p.tags ?? []).find((t) => /forge|fabric|neoforge|quilt/i.test(t));
  return tag ? capitalise(tag.toLowerCase()) : '';
}

function haystack(p: ServerProfile): string {
  return [p.title, p.subtitle, p.description, p.loader, p.mcVersion]
    .filter((v): v is string => typeof v === 'string' && v !== '')
    .join(' ')
    .toLowerCase();
}

export interface FilterContext {
  favorites: ReadonlySet<string>;
  modHits: ReadonlySet<string>;
  now: number;
}

export function matches(p: ServerProfile, f: Filters, query: string, ctx: FilterContext, avg: number): boolean {
  if (f.genre !== 'all' && !(p.tags ?? []).includes(f.genre)) return false;
  if (f.version !== 'all' && p.mcVersion !== f.version) return false;
  if (f.loader !== 'all' && (p.loader ?? '').toLowerCase() !== f.loader) return false;
  for (const s of f.states) {
    if (s === 'online' && !(n0(p.onlineNow) > avg)) return false;
    if (s === 'free-slots' && n0(p.slotsMax) > 0 && n0(p.onlineNow) >= n0(p.slotsMax)) return false;
    if (s === 'new' && !isNew(p, ctx.now)) return false;
    if (s === 'fav' && !ctx.favorites.has(p.id)) return false;
  }
  if (f.difficulty !== 'all' && difficulty(p) !== f.difficulty) return false;
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return haystack(p).includes(q) || ctx.modHits.has(p.id.toUpperCase());
}

export function filterProfiles(profiles: readonly ServerProfile[], f: Filters, query: string, ctx: FilterContext): ServerProfile[] {
  const avg = averageOnline(profiles);
  return profiles.filter((p) => matches(p, f, query, ctx, avg));
}

const collator = new Intl.Collator('ru');

function openTime(p: ServerProfile): number {
  if (!p.openDate) return 0;
  const t = Date.parse(p.openDate);
  return Number.isNaN(t) ? 0 : t;
}

/** Favourites by hours, then the featured ones, then the rest by the chosen sort; ties keep the catalog order. */
export function orderProfiles(
  shown: readonly ServerProfile[],
  all: readonly ServerProfile[],
  favorites: ReadonlySet<string>,
  hoursBySlug: Readonly<Record<string, number>>,
  sort: Sort
): ServerProfile[] {
  const pos = new Map(all.map((p, i) => [p.id, i]));
  const at = (p: ServerProfile) => pos.get(p.id) ?? 0;
  const hours = (p: ServerProfile) => n0(hoursBySlug[p.id]);
  const favs = shown.filter((p) => favorites.has(p.id)).sort((a, b) => hours(b) - hours(a) || at(a) - at(b));
  const featured = shown.filter((p) => !favorites.has(p.id) && p.featured === true).sort((a, b) => at(a) - at(b));
  const compare: Record<Sort, (a: ServerProfile, b: ServerProfile) => number> = {
    popular: (a, b) => n0(b.dailyPeak) - n0(a.dailyPeak) || n0(b.onlineNow) - n0(a.onlineNow),
    online: (a, b) => n0(b.onlineNow) - n0(a.onlineNow),
    new: (a, b) => openTime(b) - openTime(a),
    name: (a, b) => collator.compare(a.title ?? '', b.title ?? '')
  };
  const rest = shown.filter((p) => !favorites.has(p.id) && p.featured !== true).sort((a, b) => compare[sort](a, b) || at(a) - at(b));
  return [...favs, ...featured, ...rest];
}

export interface ChipCounts {
  all: number;
  online: number;
  freeSlots: number;
  fresh: number;
  fav: number;
}

export function chipCounts(profiles: readonly ServerProfile[], favorites: ReadonlySet<string>, now: number): ChipCounts {
  const avg = averageOnline(profiles);
  return {
    all: profiles.length,
    online: profiles.filter((p) => n0(p.onlineNow) > avg).length,
    freeSlots: profiles.filter((p) => n0(p.onlineNow) < n0(p.slotsMax)).length,
    fresh: profiles.filter((p) => isNew(p, now)).length,
    fav: favorites.size
  };
}

export function activeFilterCount(f: Filters): number {
  return (f.genre !== 'all' ? 1 : 0) + (f.version !== 'all' ? 1 : 0) + (f.loader !== 'all' ? 1 : 0) + (f.difficulty !== 'all' ? 1 : 0) + f.states.length;
}

export interface StatusLine {
  text: string;
  kind: 'updating' | 'off' | 'on';
}

export function statusLine(p: ServerProfile): StatusLine {
  if (p.updating === true) return { text: 'Обновление', kind: 'updating' };
  if (p.tps === null || p.tps === undefined) return { text: 'офлайн', kind: 'off' };
  const tps = p.tps.toFixed(1);
  if (n0(p.onlineNow) > 0) return { text: `${p.onlineNow} · TPS ${tps}`, kind: 'on' };
  return { text: `онлайн · TPS ${tps}`, kind: 'on' };
}

/** Whole hours played per server from the play-time answer. */
export function hoursFrom(perServer: readonly { serverSlug: string; minutes?: number | null }[] | null | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const e of perServer ?? []) out[e.serverSlug] = Math.round(n0(e.minutes) / 60);
  return out;
}
