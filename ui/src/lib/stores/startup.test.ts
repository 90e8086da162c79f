// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let mod: typeof import('./startup.svelte');
let path: string;
let visits: string[];
let teardown: (() => void) | null;

const NOW = 1_800_000_000_000;
const session = (minutesLeft: number) =>
  JSON.stringify({ login: 'l', uuid: 'u', username: 'Steve', accessToken: 'a', clientToken: 'c', expire: NOW + minutesLeft * 60_000 });

function nativeWith(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  native = new ScriptedNative({
    current_os: () => 'linux',
    get_backend_url: () => 'https://api.example',
    set_minimize_to_tray: () => null,
    discord_app_id: () => 'app-1',
    set_discord_rpc: () => null,
    discord_set_activity: () => true,
    discord_clear_activity: () => null,
    set_update_required: () => null,
    staged_launcher_update: () => null,
    check_launcher_update: () => null,
    install_launcher_update: () => new Promise(() => {}),
    get_launch_mode: () => 'normal',
    session_load: () => null,
    session_save: () => null,
    report_failure: () => null,
    ...handlers
  });
  installNative(native);
}

async function start(startPath = '/') {
  path = startPath;
  mod = await import('./startup.svelte');
  teardown = mod.startup.start({
    path: () => path,
    goto: async (p) => {
      visits.push(p);
      path = p;
    }
  });
}

async function booted() {
  for (let i = 0; i < 50 && mod.startup.booting; i++) await vi.advanceTimersByTimeAsync(0);
  return !mod.startup.booting;
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.resetModules();
  localStorage.clear();
  visits = [];
  teardown = null;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  teardown?.();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('a folder the launcher cannot write is said over the screen, with the folder; a writable one says nothing', async () => {
    for (const [answer, notice] of [
      [{ folder: '/home/p/.local/share/Corvesta', error: 'Read-only file system (os error 30)' }, 'Лаунчер не может записывать в свою папку'],
      [null, null]
    ] as const) {
      vi.resetModules();
      nativeWith({ data_dir_status: () => answer });
      await start();
      expect(await booted()).toBe(true);
      await settle(20);
      const { storageNotice } = await import('./storageNotice.svelte');
      expect(storageNotice.notices.map((n) => n.title)).toEqual(notice ? [notice] : []);
      if (answer) expect(storageNotice.notices[0]?.detail).toBe('/home/p/.local/share/Corvesta: Read-only file system (os error 30)');
      teardown?.();
      teardown = null;
    }
  });

  it('without a settings record: tray hiding and presence on, an available update installed at start', async () => {
    nativeWith({ check_launcher_update: () => ({ version: '0.6.0', current: '0.5.17' }) });
    await start();
    await vi.advanceTimersByTimeAsync(0);
    await settle(50);
    expect(native.argsOf('set_minimize_to_tray')).toEqual([{ enabled: true }]);
    expect(native.argsOf('set_discord_rpc')).toEqual([{ enabled: true, appId: 'app-1' }]);
    expect(native.count('install_launcher_update')).toBe(1);
    // the install replaces the process: the splash stays
    expect(mod.startup.booting).toBe(true);
  });

  it('a settings record that is not JSON: no tray or Discord call, autoUpdate on', async () => {
    localStorage.setItem('cv.launcher.settings', '{broken');
    nativeWith({ check_launcher_update: () => ({ version: '0.6.0', current: '0.5.17' }) });
    await start();
    await settle(50);
    expect(native.count('set_minimize_to_tray')).toBe(0);
    expect(native.count('discord_app_id')).toBe(0);
    expect(native.count('install_launcher_update')).toBe(1);
  });

  it('settings turned off are passed on and nothing is installed', async () => {
    localStorage.setItem('cv.launcher.settings', JSON.stringify({ autoUpdate: false, minimizeToTray: false, discordRpc: false }));
    nativeWith({ check_launcher_update: () => ({ version: '0.6.0', current: '0.5.17' }) });
    await start();
    expect(await booted()).toBe(true);
    expect(native.argsOf('set_minimize_to_tray')).toEqual([{ enabled: false }]);
    expect(native.count('discord_app_id')).toBe(0);
    expect(native.count('install_launcher_update')).toBe(0);
  });

  it('an empty Discord id connects nothing', async () => {
    nativeWith({ discord_app_id: () => null });
    await start();
    expect(await booted()).toBe(true);
    expect(native.count('set_discord_rpc')).toBe(0);
  });

  it('uninstall mode on "/" goes to "/uninstall" after the restore, installs nothing and starts no polling', async () => {
    nativeWith({
      get_launch_mode: () => 'uninstall',
      check_launcher_update: () => ({ version: '0.6.0', current: '0.5.17' })
    });
    await start('/');
    expect(await booted()).toBe(true);
    expect(visits).toEqual(['/uninstall']);
    expect(native.count('session_load')).toBe(1);
    expect(native.count('install_launcher_update')).toBe(0);
    expect(native.listening('launcher://window-hidden')).toBe(0);
    expect(native.listening('launcher://mc-stdout')).toBe(1);
    expect(native.listening('launcher://crash-caught')).toBe(1);
    await vi.advanceTimersByTimeAsync(16 * 60_000);
    expect(native.count('check_launcher_update')).toBe(1);
  });

  it('an update check slower than 20 s: start-up goes on without installing; the answer arrives later', async () => {
    let answer: (v: unknown) => void = () => {};
    nativeWith({ check_launcher_update: () => new Promise((r) => (answer = r)) });
    await start();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(mod.startup.booting).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await booted()).toBe(true);
    expect(native.count('install_launcher_update')).toBe(0);
    answer({ version: '0.6.0', current: '0.5.17' });
    await settle();
    const { launcherUpdate } = await import('./launcherUpdate.svelte');
    expect(launcherUpdate.state.available?.version).toBe('0.6.0');
  });

  it('a restored session on "/2fa" goes to "/catalog"', async () => {
    nativeWith({ session_load: () => session(60) });
    await start('/2fa');
    expect(await booted()).toBe(true);
    expect(visits).toEqual(['/catalog']);
  });

  it('without a session the sign-in screen stays', async () => {
    nativeWith({});
    await start('/');
    expect(await booted()).toBe(true);
    expect(visits).toEqual([]);
  });

  it('a restored session elsewhere stays where it is', async () => {
    nativeWith({ session_load: () => session(60) });
    await start('/settings');
    expect(await booted()).toBe(true);
    expect(visits).toEqual([]);
  });

  it('the splash ends even when no command exists', async () => {
    native = new ScriptedNative();
    installNative(native);
    await start('/');
    expect(await booted()).toBe(true);
  });

  it('a refused event subscription does not stop the restore', async () => {
    nativeWith({ session_load: () => session(60) });
    native.refuseListen.add('launcher://window-hidden');
    native.refuseListen.add('launcher://done');
    await start('/');
    expect(await booted()).toBe(true);
    expect(visits).toEqual(['/catalog']);
  });

  it('the window-visibility events switch the presence', async () => {
    nativeWith({});
    await start('/catalog');
    expect(await booted()).toBe(true);
    await settle();
    native.emit('launcher://window-hidden', {});
    expect(native.count('discord_clear_activity')).toBe(1);
    teardown?.();
    teardown = null;
    expect(native.listening('launcher://window-hidden')).toBe(0);
    expect(native.listening('launcher://done')).toBe(0);
    expect(native.listening('launcher://crash-caught')).toBe(0);
  });
});

describe('crash caught while the game runs', () => {
  async function running(pid: number) {
    nativeWith({ restore_launcher_window: () => null });
    await start('/catalog');
    await booted();
    const runs = await import('./gameRuns.svelte');
    runs.gameRuns.beginIntent('alpha');
    native.emit('launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid });
  }
  const reports = () => native.argsOf('report_failure').map((a) => a.report as Record<string, unknown>);

  it('reports a crash with its file name and the suspected mod, once per delivered file', async () => {
    await running(7);
    const payload = { pid: 7, uptimeSec: 12, stderrTail: 'Suspected Mod: Create\nboom', crashFile: 'C:\\g\\crash-reports\\crash-1.txt' };
    native.emit('launcher://crash-caught', payload);
    native.emit('launcher://crash-caught', payload);
    await settle(30);
    expect(reports()).toEqual([
      {
        stage: 'CRASH',
        code: 'CRASH_UNKNOWN',
        phase: 'caught',
        message: 'проработала 12 с, вылет поймал мод, игра не закрылась, отчёт crash-1.txt, Forge подозревает: Create',
        detail: 'Suspected Mod: Create\nboom',
        serverSlug: 'alpha',
        claimedUsername: null
      }
    ]);
    expect(native.argsOf('report_failure')[0]?.accessToken).toBeNull();
    expect(visits).toEqual([]);
  });

  it('a second event for the same crash file is sent when the first failed', async () => {
    await running(7);
    let accept = false;
    native.on('report_failure', () => {
      if (!accept) throw new Error('отчёт не принят');
      return null;
    });
    native.emit('launcher://crash-caught', { pid: 7, uptimeSec: 3, stderrTail: 'Java heap space', crashFile: '/c/crash.txt' });
    await settle(30);
    accept = true;
    native.emit('launcher://crash-caught', { pid: 7, uptimeSec: 4, stderrTail: 'Java heap space', crashFile: '/c/CRASH.txt' });
    await settle(30);
    expect(native.count('report_failure')).toBe(2);
    expect(reports()[1]?.code).toBe('CRASH_OOM');
  });

  it('an event for a pid of no known run sends nothing', async () => {
    await running(7);
    native.emit('launcher://crash-caught', { pid: 8, uptimeSec: 3, stderrTail: 'x', crashFile: null });
    await settle(30);
    expect(native.count('report_failure')).toBe(0);
  });

  it('without a crash file says so and keeps the last 3,900 characters of the tail', async () => {
    await running(7);
    native.emit('launcher://crash-caught', { pid: 7, uptimeSec: 3, stderrTail: 'x'.repeat(5000), crashFile: null });
    await settle(30);
    expect(reports()[0]?.message).toBe('проработала 3 с, вылет поймал мод, игра не закрылась, файл отчёта не записан');
    expect(String(reports()[0]?.detail)).toHaveLength(3900);
  });
});
