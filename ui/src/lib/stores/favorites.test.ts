import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let fav: typeof import('./favorites.svelte');
let file: unknown;
let release: () => void;

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  file = null;
  let gate: Promise<void> = Promise.resolve();
  release = () => {};
  native = new ScriptedNative({
    favorites_load: async () => {
      await gate;
      if (file instanceof Error) throw file;
      return file;
    },
    favorites_save: (a) => ((file = a.slugs), null)
  });
  installNative(native);
  fav = await import('./favorites.svelte');
  (globalThis as Record<string, unknown>).__hold = () => {
    gate = new Promise((ok) => (release = ok));
  };
});

const hold = () => ((globalThis as Record<string, unknown>).__hold as () => void)();
const saves = () => native.argsOf('favorites_save').map((a) => a.slugs);

describe('favourites', () => {
  it('first start with only the local copy creates the file from it', async () => {
    localStorage.setItem('cv.launcher.favs', JSON.stringify(['alpha', 7, 'beta']));
    await fav.favorites.init();
    await fav.favorites.savesSettled();
    expect([...fav.favorites.slugs]).toEqual(['alpha', 'beta']);
    expect(saves()).toEqual([['alpha', 'beta']]);
  });

  it('the file wins over the local copy and needs no save', async () => {
    localStorage.setItem('cv.launcher.favs', '["old"]');
    file = ['gamma'];
    await fav.favorites.init();
    expect([...fav.favorites.slugs]).toEqual(['gamma']);
    expect(localStorage.getItem('cv.launcher.favs')).toBe('["gamma"]');
    expect(saves()).toEqual([]);
  });

  it('a toggle before the file answers is laid over it and saved once', async () => {
    localStorage.setItem('cv.launcher.favs', '["beta"]');
    file = ['alpha', 'beta'];
    hold();
    const loading = fav.favorites.init();
    fav.favorites.toggle('beta');
    fav.favorites.toggle('delta');
    expect(saves()).toEqual([]);
    release();
    await loading;
    await fav.favorites.savesSettled();
    expect([...fav.favorites.slugs]).toEqual(['alpha', 'delta']);
    expect(saves()).toEqual([['alpha', 'delta']]);
  });

  it('later toggles save in order; a failed save keeps the favourites', async () => {
    file = [];
    await fav.favorites.init();
    native.on('favorites_save', (a) => {
      if ((a.slugs as string[]).length === 1) throw new Error('disk full');
      file = a.slugs;
      return null;
    });
    fav.favorites.toggle('a');
    fav.favorites.toggle('b');
    await fav.favorites.savesSettled();
    await settle();
    expect(saves()).toEqual([['a'], ['a', 'b']]);
    expect([...fav.favorites.slugs]).toEqual(['a', 'b']);
    expect(console.warn).toHaveBeenCalledWith('[favorites] файл избранного не записан:', expect.any(Error));
    // The player hears of it where they are, at the moment it failed.
    const { storageNotice } = await import('./storageNotice.svelte');
    expect(storageNotice.find('Настройка не сохранена: избранное')?.detail).toBe('disk full');
  });

  it('an unreadable file keeps the local copy', async () => {
    localStorage.setItem('cv.launcher.favs', '["x"]');
    file = new Error('EACCES');
    await fav.favorites.init();
    expect([...fav.favorites.slugs]).toEqual(['x']);
    expect(console.warn).toHaveBeenCalledWith('[favorites] файл избранного не прочитан:', expect.any(Error));
    fav.favorites.toggle('y');
    await fav.favorites.savesSettled();
    expect(saves()).toEqual([['x', 'y']]);
  });
});
