import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let mod: typeof import('./uninstall.svelte');

const scanAnswer = {
  version: '0.5.17',
  installRoot: '/opt/corvesta',
  installedAtMs: null,
  buildsCount: 0,
  urlHandlerRegistered: false,
  relocated: false,
  items: [
    { key: 'launcher', sizeBytes: 10, paths: ['/opt/corvesta'], exists: true },
    { key: 'auth', sizeBytes: 4, paths: ['/c/client_token'], exists: true },
    { key: 'urlhandler', sizeBytes: 0, paths: ['HKCU\\Software\\Classes\\corvesta'], exists: false }
  ]
};

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  native = new ScriptedNative({
    uninstall_scan: () => scanAnswer,
    uninstall_run: () => null,
    session_clear: () => null
  });
  installNative(native);
  mod = await import('./uninstall.svelte');
});

describe('uninstaller screen state', () => {
  it('scans once, forgets the session before a run with auth, and follows the events', async () => {
    await mod.uninstall.enterScreen();
    await mod.uninstall.enterScreen();
    expect(native.count('uninstall_scan')).toBe(1);
    mod.uninstall.toggleOption('launcher');
    mod.uninstall.toggleOption('auth');
    expect(mod.uninstall.options.map((o) => o.selected)).toEqual([true, true]);
    mod.uninstall.comment = '   ';
    mod.uninstall.chooseReason('lag');
    mod.uninstall.chooseReason('lag');
    const stop = mod.uninstall.startRun();
    await settle();
    const names = native.calls.map((c) => c.name);
    expect(names.indexOf('session_clear')).toBeGreaterThanOrEqual(0);
    expect(names.indexOf('session_clear')).toBeLessThan(names.indexOf('uninstall_run'));
    expect(native.calls.find((c) => c.name === 'uninstall_run')!.args).toEqual({
      options: { keys: ['launcher', 'auth'], reason: null, comment: null }
    });
    native.emit('uninstaller://progress', { percent: 46.5, current: 'логи', filesDone: 3, filesTotal: 6 });
    for (let i = 0; i < 250; i++) native.emit('uninstaller://log', { level: 'ok', msg: `m${i}` });
    expect(mod.uninstall.progress).toBe(46.5);
    expect(mod.uninstall.log).toHaveLength(200);
    native.emit('uninstaller://done', { ok: false, errorCode: 'CANCELLED', errorMessage: 'Удаление прервано', freedBytes: 1, elapsedSec: 0, lockedPath: null });
    expect(mod.uninstall.step).toBe(6);
    stop();
    expect(native.listening('uninstaller://done')).toBe(0);
  });

  it('a failed scan leaves the options empty and a failed run call leads to the failure step', async () => {
    native.on('uninstall_scan', () => {
      throw new Error('scan join: boom');
    });
    native.on('uninstall_run', () => {
      throw new Error('нет доступа');
    });
    await mod.uninstall.enterScreen();
    expect(mod.uninstall.scanError).toBe('scan join: boom');
    expect(mod.uninstall.options).toEqual([]);
    mod.uninstall.startRun();
    await settle();
    expect(native.calls.find((c) => c.name === 'uninstall_run')!.args).toEqual({
      options: { keys: ['launcher'], reason: null, comment: null }
    });
    expect(mod.uninstall.step).toBe(6);
    expect(mod.uninstall.result).toMatchObject({ ok: false, errorCode: null, errorMessage: 'нет доступа' });
  });

  it('a refused event subscription leaves no unhandled rejection and the other events still arrive', async () => {
    native.refuseListen.add('uninstaller://log');
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', onUnhandled);
    try {
      await mod.uninstall.enterScreen();
      const stop = mod.uninstall.startRun();
      await settle();
      await new Promise((r) => setTimeout(r, 0));
      native.emit('uninstaller://progress', { percent: 10, current: '', filesDone: 1, filesTotal: 10 });
      expect(mod.uninstall.progress).toBe(10);
      stop();
    } finally {
      process.off('unhandledRejection', onUnhandled);
    }
    expect(unhandled).toEqual([]);
  });
});
