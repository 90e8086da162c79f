// One page-wide cache of server profiles with self-refreshing stores;
// concurrent requests for the same data share one command call.

import { get, readonly, writable, type Readable, type Writable } from 'svelte/store';
import { errorText } from '../native/bridge';
import { getProfile, listProfiles } from '../native/commands';
import { currentUser } from './session';
import type { ServerProfile } from '../native/types';

const cache = new Map<string, ServerProfile>();
const slugStores = new Map<string, Writable<ServerProfile | null>>();
const slugRequests = new Map<string, Promise<ServerProfile>>();

const listStore = writable<ServerProfile[] | null>(null);
const listErrorStore = writable<string | null>(null);
let lastList: ServerProfile[] | null = null;
let listRequest: Promise<ServerProfile[]> | null = null;

export const listError: Readable<string | null> = readonly(listErrorStore);

const token = () => get(currentUser)?.accessToken ?? null;

function storeFor(slug: string): Writable<ServerProfile | null> {
  let store = slugStores.get(slug);
  if (!store) {
    store = writable(cache.get(slug) ?? null);
    slugStores.set(slug, store);
  }
  return store;
}

function refreshProfile(slug: string): Promise<ServerProfile> {
  const running = slugRequests.get(slug);
  if (running) return running;
  const request = getProfile(slug, token())
    .then((profile) => {
      cache.set(slug, profile);
      storeFor(slug).set(profile);
      return profile;
    })
    .finally(() => slugRequests.delete(slug));
  slugRequests.set(slug, request);
  return request;
}

export function profileStore(slug: string): Readable<ServerProfile | null> {
  const store = storeFor(slug);
  refreshProfile(slug).catch((e) => console.warn('profileStore refresh failed for', slug, e));
  return readonly(store);
}

export function refreshList(): Promise<ServerProfile[]> {
  if (listRequest) return listRequest;
  const request = listProfiles(token())
    .then(
      (list) => {
        lastList = list;
        listErrorStore.set(null);
        listStore.set(list);
        for (const profile of list) {
          cache.set(profile.id, profile);
          slugStores.get(profile.id)?.set(profile);
        }
        return list;
      },
      (e: unknown) => {
        listErrorStore.set(errorText(e));
        throw e;
      }
    )
    .finally(() => {
      listRequest = null;
    });
  listRequest = request;
  return request;
}

export function profilesListStore(): Readable<ServerProfile[] | null> {
  if (get(listStore) === null && lastList !== null) listStore.set(lastList);
  refreshList().catch((e) => console.warn('profilesListStore refresh failed:', e));
  return readonly(listStore);
}

export function retryCatalog(): void {
  listErrorStore.set(null);
  refreshList().catch(() => {});
}
