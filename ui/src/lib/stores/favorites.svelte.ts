// The player's favourite servers: kept in the native favourites file with a
// copy in local storage. Toggles made before the file was read are laid over
// its content; saves run one after another in the order they were asked.

import { favoritesLoad, favoritesSave } from '../native/commands';
import { readKey, writeKey } from './storage';
import { errorText } from '../native/bridge';
import { storageNotice } from './storageNotice.svelte';
import { settingNotice } from '../rules/storageRules';

const FAVS_KEY = 'cv.launcher.favs';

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

class Favorites {
  /** The favourite slugs as shown; replaced as a whole on every change. */
  #shown = $state.raw<ReadonlySet<string>>(new Set());
  #current: Set<string> = new Set();
  #pendingToggles: Map<string, boolean> | null = null;
  #chain: Promise<void> = Promise.resolve();
  #created = false;

  get slugs(): ReadonlySet<string> {
    return this.#shown;
  }

  #publish(next: Set<string>): void {
    this.#current = next;
    writeKey(FAVS_KEY, JSON.stringify([...next]));
    this.#shown = next;
  }

  #save(): Promise<void> {
    const slugs = [...this.#current];
    this.#chain = this.#chain
      .then(() => favoritesSave(slugs))
      .catch((e: unknown) => {
        console.warn('[favorites] файл избранного не записан:', e);
        void storageNotice.showFailure((cause) => settingNotice('избранное', errorText(e), cause));
      });
    return this.#chain;
  }

  /** Reads the favourites once per page; later calls do nothing. Answers when the file has been read. */
  init(): Promise<void> {
    if (this.#created) return Promise.resolve();
    this.#created = true;
    this.#current = new Set(readLocal() ?? []);
    this.#shown = this.#current;
    this.#pendingToggles = new Map();
    return favoritesLoad()
      .then(
        (answer) => {
          if (Array.isArray(answer)) {
            const next = new Set(answer.filter((v): v is string => typeof v === 'string'));
            const toggles = this.#pendingToggles ?? new Map<string, boolean>();
            for (const [slug, wanted] of toggles) {
              if (wanted) next.add(slug);
              else next.delete(slug);
            }
            this.#publish(next);
            if (toggles.size > 0) void this.#save();
          } else {
            void this.#save();
          }
        },
        (e: unknown) => console.warn('[favorites] файл избранного не прочитан:', e)
      )
      .finally(() => {
        this.#pendingToggles = null;
      });
  }

  toggle(slug: string): void {
    const next = new Set(this.#current);
    const wanted = !next.has(slug);
    if (wanted) next.add(slug);
    else next.delete(slug);
    this.#publish(next);
    if (this.#pendingToggles) this.#pendingToggles.set(slug, wanted);
    else void this.#save();
  }

  /** Resolves once every save asked for so far has run. */
  savesSettled(): Promise<void> {
    return this.#chain;
  }
}

export const favorites = new Favorites();
