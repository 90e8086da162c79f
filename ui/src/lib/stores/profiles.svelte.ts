// One page-wide cache of server profiles, refreshed on demand; concurrent
// requests for the same data share one command call.

import { untrack } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import { errorText } from '../native/bridge';
import { getProfile, listProfiles } from '../native/commands';
import { session } from './session.svelte';
import type { ServerProfile } from '../native/types';

// Loads may start inside a screen's derived values: the token is read, not followed.
const token = () => untrack(() => session.user?.accessToken ?? null);

class Profiles {
  readonly #bySlug = new SvelteMap<string, ServerProfile>();
  #list = $state.raw<ServerProfile[] | null>(null);
  #listError = $state.raw<string | null>(null);
  #slugRequests = new Map<string, Promise<ServerProfile>>();
  #listRequest: Promise<ServerProfile[]> | null = null;

  get list(): ServerProfile[] | null {
    return this.#list;
  }

  get listError(): string | null {
    return this.#listError;
  }

  /** The last known profile of a slug, or null. */
  profile(slug: string): ServerProfile | null {
    return this.#bySlug.get(slug) ?? null;
  }

  #refreshProfile(slug: string): Promise<ServerProfile> {
    const running = this.#slugRequests.get(slug);
    if (running) return running;
    const request = getProfile(slug, token())
      .then((profile) => {
        this.#bySlug.set(slug, profile);
        return profile;
      })
      .finally(() => this.#slugRequests.delete(slug));
    this.#slugRequests.set(slug, request);
    return request;
  }

  /** Refreshes one profile; `profiles.profile(slug)` shows it once it is in. */
  loadProfile(slug: string): void {
    this.#refreshProfile(slug).catch((e) => console.warn('loadProfile refresh failed for', slug, e));
  }

  refreshList(): Promise<ServerProfile[]> {
    if (this.#listRequest) return this.#listRequest;
    const request = listProfiles(token())
      .then(
        (list) => {
          this.#listError = null;
          this.#list = list;
          for (const profile of list) this.#bySlug.set(profile.id, profile);
          return list;
        },
        (e: unknown) => {
          this.#listError = errorText(e);
          throw e;
        }
      )
      .finally(() => {
        this.#listRequest = null;
      });
    this.#listRequest = request;
    return request;
  }

  /** Refreshes the list; `profiles.list` shows it once it is in. */
  loadProfilesList(): void {
    this.refreshList().catch((e) => console.warn('loadProfilesList refresh failed:', e));
  }

  retryCatalog(): void {
    this.#listError = null;
    this.refreshList().catch(() => {});
  }
}

export const profiles = new Profiles();
