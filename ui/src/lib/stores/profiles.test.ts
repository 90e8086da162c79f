import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';
import type { ServerProfile } from '../native/types';

let native: ScriptedNative;
let pr: typeof import('./profiles.svelte');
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
  pr = await import('./profiles.svelte');
});

describe('loadProfile', () => {
  it('three calls for one slug at the same moment make one get_profile call', async () => {
    pr.profiles.loadProfile('alpha');
    pr.profiles.loadProfile('alpha');
    pr.profiles.loadProfile('alpha');
    await settle();
    expect(native.count('get_profile')).toBe(1);
    expect(pr.profiles.profile('alpha')).toMatchObject({ id: 'alpha', fresh: true });
  });

  it('a card opened after the catalog shows the cached profile at once and refreshes it', async () => {
    pr.profiles.loadProfilesList();
    await settle();
    pr.profiles.loadProfile('beta');
    expect(pr.profiles.profile('beta')).toEqual(profile('beta'));
    await settle();
    expect(pr.profiles.profile('beta')).toMatchObject({ id: 'beta', fresh: true });
  });

  it('a failed refresh keeps the cached value and only logs', async () => {
    pr.profiles.loadProfilesList();
    await settle();
    catalog = new Error('Нет связи с сервером: x');
    pr.profiles.loadProfile('alpha');
    await settle();
    expect(pr.profiles.profile('alpha')).toEqual(profile('alpha'));
    expect(console.warn).toHaveBeenCalledWith('loadProfile refresh failed for', 'alpha', expect.any(Error));
  });

  it('requests sent while signed out carry a null token; signed in, the access token', async () => {
    pr.profiles.loadProfile('alpha');
    await settle();
    const { session } = await import('./session.svelte');
    session.user = { login: 'l', uuid: 'u', username: 'n', accessToken: 'tok', clientToken: 'c', expire: 1 };
    pr.profiles.loadProfilesList();
    await settle();
    expect(native.argsOf('get_profile')[0]).toEqual({ slug: 'alpha', accessToken: null });
    expect(native.argsOf('list_profiles')[0]).toEqual({ accessToken: 'tok' });
  });
});

describe('loadProfilesList', () => {
  it('a catalog refresh updates the profiles already opened', async () => {
    pr.profiles.loadProfile('alpha');
    await settle();
    catalog = [profile('alpha', 'Новая Альфа')];
    pr.profiles.loadProfilesList();
    await settle();
    expect(pr.profiles.profile('alpha')?.title).toBe('Новая Альфа');
  });

  it('a failing refresh after a successful one keeps the old list and records the error; retry clears it first', async () => {
    pr.profiles.loadProfilesList();
    await settle();
    catalog = new Error('Битый каталог: x');
    pr.profiles.loadProfilesList();
    await settle();
    expect(pr.profiles.list).toEqual([profile('alpha'), profile('beta')]);
    expect(pr.profiles.listError).toBe('Битый каталог: x');
    let release: () => void = () => {};
    native.on('list_profiles', () => new Promise((r) => (release = () => r([profile('gamma')]))));
    pr.profiles.retryCatalog();
    expect(pr.profiles.listError).toBeNull();
    release();
    await settle();
    expect(pr.profiles.list).toEqual([profile('gamma')]);
  });

  it('concurrent list requests share one call', async () => {
    pr.profiles.loadProfilesList();
    pr.profiles.loadProfilesList();
    await pr.profiles.refreshList();
    expect(native.count('list_profiles')).toBe(1);
  });
});
