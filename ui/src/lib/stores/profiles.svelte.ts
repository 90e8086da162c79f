// One page-wide cache of server profiles, refreshed on demand; concurrent
// requests for the same data share one command call.

import { untrack } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import { errorText } from '../native/bridge';
import { getProfile, listProfiles } from '../native/commands';
import { sessionState } from './session.svelte';
import type { ServerProfile } from '../native/types';

class Profiles {
  readonly bySlug = new SvelteMap<string, ServerProfile>();
  list = $state.raw<ServerProfile[] | null>(null);
  listError = $state.raw<string | null>(null);

  /** The last known profile of a slug, or null. */
  profile(slug: string): ServerProfile | null {
    return this.bySlug.get(slug) ?? null;
  }
}

const known = new Profiles();

/** What screens read; only this module changes it. */
export const profiles: Pick<Profiles, 'profile' | 'list' | 'listError'> = known;

const slugRequests = new Map<string, Promise<ServerProfile>>();
let listRequest: Promise<ServerProfile[]> | null = null;

// Loads may start inside a screen's derived values: the token is read, not followed.
const token = () => untrack(() => sessionState.user?.accessToken ?? null);

function refreshProfile(slug: string): Promise<ServerProfile> {
  const running = slugRequests.get(slug);
  if (running) return running;
  const request = getProfile(slug, token())
    .then((profile) => {
      known.bySlug.set(slug, profile);
      return profile;
    })
    .finally(() => slugRequests.delete(slug));
  slugRequests.set(slug, request);
  return request;
}

/** Refreshes one profile; `profiles.profile(slug)` shows it once it is in. */
export function loadProfile(slug: string): void {
  refreshProfile(slug).catch((e) => console.warn('loadProfile refresh failed for', slug, e));
}

export function refreshList(): Promise<ServerProfile[]> {
  if (listRequest) return listRequest;
  const request = listProfiles(token())
    .then(
      (list) => {
        known.listError = null;
        known.list = list;
        for (const profile of list) known.bySlug.set(profile.id, profile);
        return list;
      },
      (e: unknown) => {
        known.listError = errorText(e);
        throw e;
      }
    )
    .finally(() => {
      listRequest = null;
    });
  listRequest = request;
  return request;
}

/** Refreshes the list; `profiles.list` shows it once it is in. */
export function loadProfilesList(): void {
  refreshList().catch((e) => console.warn('loadProfilesList refresh failed:', e));
}

export function retryCatalog(): void {
  known.listError = null;
  refreshList().catch(() => {});
}
