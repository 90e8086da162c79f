// The player's favourite servers: kept in the native favourites file with a
// copy in local storage. Toggles made before the file was read are laid over
// its content; saves run one after another in the order they were asked.

import { favoritesLoad, favoritesSave } from '../native/commands';
import { readKey, writeKey } from './storage';

const FAVS_KEY = 'cv.launcher.favs';

class Favorites {
  /** The favourite slugs as shown; replaced as a whole on every change. */
  slugs = $state.raw<ReadonlySet<string>>(new Set());
}

const shown = new Favorites();

/** What screens read; only this module changes it. */
export const favorites: Readonly<Favorites> = shown;

let current: Set<string> = new Set();
let pendingToggles: Map<string, boolean> | null = null;
let chain: Promise<void> = Promise.resolve();
let created = false;

function readLocal(): string[] | null {
  const raw = readKey(FAVS_KEY);
  if (raw === null) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : null;
  } catch {
    return null;
  }
}

function publish(next: Set<string>): void {
  current = next;
  writeKey(FAVS_KEY, JSON.stringify([...next]));
  shown.slugs = next;
}

function save(): Promise<void> {
  const slugs = [...current];
  chain = chain.then(() => favoritesSave(slugs)).catch((e: unknown) => console.warn('[favorites] файл избранного не записан:', e));
  return chain;
}

/** Reads the favourites once per page; later calls do nothing. Answers when the file has been read. */
export function initFavorites(): Promise<void> {
  if (created) return Promise.resolve();
  created = true;
  current = new Set(readLocal() ?? []);
  shown.slugs = current;
  pendingToggles = new Map();
  return favoritesLoad()
    .then(
      (answer) => {
        if (Array.isArray(answer)) {
          const next = new Set(answer.filter((v): v is string => typeof v === 'string'));
          const toggles = pendingToggles ?? new Map<string, boolean>();
          for (const [slug, wanted] of toggles) {
            if (wanted) next.add(slug);
            else next.delete(slug);
          }
          publish(next);
          if (toggles.size > 0) void save();
        } else {
          void save();
        }
      },
      (e: unknown) => console.warn('[favorites] файл избранного не прочитан:', e)
    )
    .finally(() => {
      pendingToggles = null;
    });
}

export function toggleFavorite(slug: string): void {
  const next = new Set(current);
  const wanted = !next.has(slug);
  if (wanted) next.add(slug);
  else next.delete(slug);
  publish(next);
  if (pendingToggles) pendingToggles.set(slug, wanted);
  else void save();
}

/** Resolves once every save asked for so far has run. */
export function savesSettled(): Promise<void> {
  return chain;
}
