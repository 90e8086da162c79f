import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installNative, ScriptedNative, settle } from '../../test/native';
import type { ServerProfile } from '../native/types';

let native: ScriptedNative;
let pr: typeof import('./profiles');
let catalog: ServerProfile[] | Error;

const profile = (id: string, title = id.toUpperCase()): ServerProfile => ({ id, title });

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  catalog = [profile('alpha'), profile('beta')];
  native = new ScriptedNative({
    list_profiles: () => {
      if (catalog instanceof Error) throw catalog;
      return catalog;
    },
    get_profile: (a) => {
      if (catalog instanceof Error) throw catalog;
      const found = catalog.find((p) => p.id === a.slug);
      if (!found) throw new Error(`Сборка ${String(a.slug)} не найдена`);
      return { ...found, fresh: true };
    },
    session_save: () => null
  });
  installNative(native);
  pr = await import('./profiles');
});

describe('profileStore', () => {
  it('three calls for one slug at the same moment make one get_profile call', async () => {
    pr.profileStore('alpha');
    pr.profileStore('alpha');
    const store = pr.profileStore('alpha');
    await settle();
    expect(native.count('get_profile')).toBe(1);
    expect(get(store)).toMatchObject({ id: 'alpha', fresh: true });
  });

  it('a card opened after the catalog shows the cached profile at once and refreshes it', async () => {
    pr.profilesListStore();
    await settle();
    const store = pr.profileStore('beta');
    expect(get(store)).toEqual(profile('beta'));
    await settle();
    expect(get(store)).toMatchObject({ id: 'beta', fresh: true });
  });

  it('a failed refresh keeps the cached value and only logs', async () => {
    pr.profilesListStore();
    await settle();
    catalog = new Error('Нет связи с сервером: x');
    const store = pr.profileStore('alpha');
    await settle();
    expect(get(store)).toEqual(profile('alpha'));
    expect(console.warn).toHaveBeenCalledWith('profileStore refresh failed for', 'alpha', expect.any(Error));
  });

  it('requests sent while signed out carry a null token; signed in, the access token', async () => {
    pr.profileStore('alpha');
    await settle();
    const { currentUser } = await import('./session');
    currentUser.set({ login: 'l', uuid: 'u', username: 'n', accessToken: 'tok', clientToken: 'c', expire: 1 });
    pr.profilesListStore();
    await settle();
    expect(native.argsOf('get_profile')[0]).toEqual({ slug: 'alpha', accessToken: null });
    expect(native.argsOf('list_profiles')[0]).toEqual({ accessToken: 'tok' });
  });
});

describe('profilesListStore', () => {
  it('a catalog refresh updates the stores of profiles already opened', async () => {
    const store = pr.profileStore('alpha');
    await settle();
    catalog = [profile('alpha', 'Новая Альфа')];
    pr.profilesListStore();
    await settle();
    expect(get(store)?.title).toBe('Новая Альфа');
  });

  it('a failing refresh after a successful one keeps the old list and records the error; retry clears it first', async () => {
    const list = pr.profilesListStore();
    await settle();
    catalog = new Error('Битый каталог: x');
    pr.profilesListStore();
    await settle();
    expect(get(list)).toEqual([profile('alpha'), profile('beta')]);
    expect(get(pr.listError)).toBe('Битый каталог: x');
    let release: () => void = () => {};
    native.on('list_profiles', () => new Promise((r) => (release = () => r([profile('gamma')]))));
    pr.retryCatalog();
    expect(get(pr.listError)).toBeNull();
    release();
    await settle();
    expect(get(list)).toEqual([profile('gamma')]);
  });

  it('concurrent list requests share one call', async () => {
    pr.profilesListStore();
    pr.profilesListStore();
    await pr.refreshList();
    expect(native.count('list_profiles')).toBe(1);
  });
});
