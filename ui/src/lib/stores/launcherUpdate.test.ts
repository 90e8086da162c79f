import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';
import type { AvailableUpdate } from '../native/types';
import { updatePercent } from '../rules/updateRules';

let native: ScriptedNative;
let up: typeof import('./launcherUpdate.svelte');
let available: AvailableUpdate | null | Error;
let staged: string | null;
let stage: () => unknown;
let install: () => unknown;

const v = (version: string): AvailableUpdate => ({ version, current: '0.5.17', notes: null });

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  available = null;
  staged = null;
  stage = () => {
    throw new Error('нет сети');
  };
  install = () => new Promise(() => {});
  native = new ScriptedNative({
    set_update_required: () => null,
    staged_launcher_update: () => staged,
    check_launcher_update: () => {
      if (available instanceof Error) throw available;
      return available;
    },
    notify_update_available: () => null,
    stage_launcher_update: () => stage(),
    install_launcher_update: () => install()
  });
  installNative(native);
  up = await import('./launcherUpdate.svelte');
  await settle();
});

afterEach(() => vi.useRealTimers());

const state = () => up.launcherUpdate.state;
const required = () => native.argsOf('set_update_required').map((a) => a.required);

describe('check_for_update', () => {
  it('the native flag starts false at load', () => {
    expect(required()).toEqual([false]);
  });

  it('no newer version: nothing blocks and nothing is announced', async () => {
    await up.launcherUpdate.check_for_update();
    expect(state().available).toBeNull();
    expect(up.launcherUpdate.blocksNewLaunch).toBe(false);
    expect(native.count('notify_update_available')).toBe(0);
  });

  it('a newer version blocks launches, sets the native flag and is announced once', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    await up.launcherUpdate.check_for_update();
    expect(up.launcherUpdate.blocksNewLaunch).toBe(true);
    expect(required()).toEqual([false, true]);
    expect(native.argsOf('notify_update_available')).toEqual([{ version: '0.6.0' }]);
  });

  it('a failed check keeps what was known and records the text', async () => {
    available = v('0.6.0');
    staged = '0.6.0';
    await up.launcherUpdate.check_for_update();
    available = new Error('Сервер обновлений недоступен');
    await up.launcherUpdate.check_for_update();
    expect(state()).toMatchObject({ available: v('0.6.0'), staged: '0.6.0', error: 'Сервер обновлений недоступен' });
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    expect(state().error).toBeNull();
  });

  it('a failing staged query counts as nothing staged', async () => {
    native.on('staged_launcher_update', () => {
      throw new Error('transport');
    });
    await up.launcherUpdate.check_for_update();
    expect(state().staged).toBeNull();
  });
});

describe('install_update', () => {
  it('does nothing without an available version, even with a required minimum', async () => {
    up.launcherUpdate.set_required_update('0.7.0', 'обновитесь');
    await up.launcherUpdate.install_update();
    expect(native.count('install_launcher_update')).toBe(0);
  });

  it('a refused install unblocks launches; the same version keeps the failure; a new version blocks again', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    install = () => {
      throw new Error('Сначала закройте игру');
    };
    await up.launcherUpdate.install_update();
    expect(state()).toMatchObject({ installing: false, installFailed: true, error: 'Сначала закройте игру' });
    expect(up.launcherUpdate.blocksNewLaunch).toBe(false);
    await up.launcherUpdate.check_for_update();
    expect(state().installFailed).toBe(true);
    expect(up.launcherUpdate.blocksNewLaunch).toBe(false);
    available = v('0.6.1');
    await up.launcherUpdate.check_for_update();
    expect(state().installFailed).toBe(false);
    expect(up.launcherUpdate.blocksNewLaunch).toBe(true);
    expect(required()).toEqual([false, true, false, true]);
  });

  it('a running install stays installing, follows progress and refuses a second call', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    void up.launcherUpdate.install_update();
    await settle();
    expect(state().installing).toBe(true);
    native.emit('launcher://update-progress', { downloaded: 50, total: 200 });
    expect(updatePercent(state().progress)).toBe(25);
    await up.launcherUpdate.install_update();
    expect(native.count('install_launcher_update')).toBe(1);
  });
});

describe('required minimum', () => {
  it.each([
    ['', '', null],
    ['0.7.0', '  Обновите лаунчер  ', 'Обновите лаунчер'],
    ['0.7.0', '   ', null]
  ])('%j %j', (minimum, message, serverMessage) => {
    up.launcherUpdate.set_required_update(minimum, message);
    expect(state().requiredMinimum).toBe(minimum);
    expect(state().serverMessage).toBe(serverMessage);
    expect(up.launcherUpdate.blocksNewLaunch).toBe(true);
  });
});

describe('background staging', () => {
  it('a version that fails every time is staged exactly 3 times', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    up.launcherUpdate.start_update_polling(true);
    await settle();
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(up.POLL_EVERY_MS);
    up.launcherUpdate.set_update_game_busy(true);
    up.launcherUpdate.set_update_game_busy(false);
    await settle();
    expect(native.count('stage_launcher_update')).toBe(3);
    expect(state().downloading).toBe(false);
  });

  it('stages once and stops when the staged version equals the available one', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    stage = () => (staged = '0.6.0');
    up.launcherUpdate.start_update_polling(true);
    await settle();
    expect(state().staged).toBe('0.6.0');
    await vi.advanceTimersByTimeAsync(up.POLL_EVERY_MS);
    expect(native.count('stage_launcher_update')).toBe(1);
  });

  it('with autoUpdate off the check still runs every 15 minutes but nothing is staged', async () => {
    available = v('0.6.0');
    up.launcherUpdate.start_update_polling(false);
    await vi.advanceTimersByTimeAsync(up.POLL_EVERY_MS * 2);
    expect(native.count('check_launcher_update')).toBe(2);
    expect(native.count('stage_launcher_update')).toBe(0);
    up.launcherUpdate.stop_update_polling();
    await vi.advanceTimersByTimeAsync(up.POLL_EVERY_MS * 2);
    expect(native.count('check_launcher_update')).toBe(2);
  });

  it('waits while a game runs and tries again when it ends', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    up.launcherUpdate.set_update_game_busy(true);
    up.launcherUpdate.start_update_polling(true);
    await settle();
    expect(native.count('stage_launcher_update')).toBe(0);
    stage = () => '0.6.0';
    up.launcherUpdate.set_update_game_busy(false);
    await settle();
    expect(native.count('stage_launcher_update')).toBe(1);
    expect(state().staged).toBe('0.6.0');
  });

  it('shows download progress while staging and listens only meanwhile', async () => {
    available = v('0.6.0');
    await up.launcherUpdate.check_for_update();
    let finish: (value: unknown) => void = () => {};
    stage = () => new Promise((r) => (finish = r));
    up.launcherUpdate.start_update_polling(true);
    await settle();
    expect(state().downloading).toBe(true);
    expect(native.listening('launcher://update-progress')).toBe(1);
    native.emit('launcher://update-progress', { downloaded: 1, total: 0 });
    expect(updatePercent(state().progress)).toBeNull();
    finish('0.6.0');
    await settle();
    expect(state()).toMatchObject({ downloading: false, progress: null, staged: '0.6.0' });
    expect(native.listening('launcher://update-progress')).toBe(0);
  });
});

describe('updatePercent', () => {
  it.each([
    [null, null],
    [{ downloaded: 5, total: null }, null],
    [{ downloaded: 5, total: 0 }, null],
    [{ downloaded: 1, total: 8 }, 13],
    [{ downloaded: 1, total: 200 }, 1],
    [{ downloaded: 300, total: 200 }, 100]
  ])('%j → %s', (progress, percent) => {
    expect(updatePercent(progress)).toBe(percent);
  });
});
