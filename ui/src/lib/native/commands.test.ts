import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { installNative, ScriptedNative } from '../../test/native';

let native: ScriptedNative;
let cmd: typeof import('./commands');

beforeEach(async () => {
  vi.resetModules();
  native = new ScriptedNative();
  installNative(native);
  cmd = await import('./commands');
});

describe('argument shapes', () => {
  it.each([
    [
      'auth_login without code and captcha',
      () => cmd.authLogin('steve', 'pw'),
      'auth_login',
      { login: 'steve', password: 'pw', totpCode: null, captchaToken: null }
    ],
    [
      'auth_login with a code',
      () => cmd.authLogin('steve', 'pw', '123456'),
      'auth_login',
      { login: 'steve', password: 'pw', totpCode: '123456', captchaToken: null }
    ],
    ['refresh_session without a name', () => cmd.refreshSession('a', 'c'), 'refresh_session', { accessToken: 'a', clientToken: 'c', username: null }],
    ['list_profiles signed out', () => cmd.listProfiles(), 'list_profiles', { accessToken: null }],
    ['get_profile', () => cmd.getProfile('alpha', 't'), 'get_profile', { slug: 'alpha', accessToken: 't' }],
    ['search_by_mods', () => cmd.searchByMods('create'), 'search_by_mods', { query: 'create', accessToken: null }],
    ['crash_parse_log without a report', () => cmd.crashParseLog('alpha'), 'crash_parse_log', { slug: 'alpha', reportText: null }],
    ['build_java_major', () => cmd.buildJavaMajor('alpha', undefined, 'b'), 'build_java_major', { slug: 'alpha', versionLabel: null, bearer: 'b' }],
    [
      'session_save',
      () => cmd.sessionSave({ login: 'l', uuid: 'u', username: 'n', accessToken: 'a', clientToken: 'c', expire: 5 }),
      'session_save',
      { data: '{"login":"l","uuid":"u","username":"n","accessToken":"a","clientToken":"c","expire":5}' }
    ],
    ['set_data_dir_override back to default', () => cmd.setDataDirOverride(null), 'set_data_dir_override', { path: null }],
    [
      'report_failure without a token',
      () => cmd.reportFailure({ stage: 'AUTH', code: 'X' }),
      'report_failure',
      { report: { stage: 'AUTH', code: 'X' }, accessToken: null }
    ],
    [
      'uninstall_run',
      () => cmd.uninstallRun({ keys: ['cache'], reason: null, comment: null }),
      'uninstall_run',
      { options: { keys: ['cache'], reason: null, comment: null } }
    ],
    ['restore_launcher_window', () => cmd.restoreLauncherWindow(true), 'restore_launcher_window', { crashed: true }],
    ['l31_cover off', () => cmd.l31CoverOff(), 'l31_cover', { on: false }]
  ])('%s', async (_, run, name, args) => {
    native.on(name, () => null);
    await run();
    expect(native.calls).toEqual([{ name, args }]);
  });

  it('launch_v2 sends every optional as null', async () => {
    native.on('launch_v2', () => ({ pid: 7 }));
    const player = cmd.launchPlayer({ username: '', login: 'login1', uuid: 'u', accessToken: 'a' });
    await cmd.launchV2({ slug: 's', bearer: 'a', player, jreChoice: cmd.jreChoice('bundled') });
    expect(native.calls[0]?.args).toEqual({
      slug: 's',
      versionLabel: null,
      bearer: 'a',
      player: { username: 'login1', uuid: 'u', accessToken: 'a' },
      ramMb: null,
      fullscreen: null,
      autoJoinServer: null,
      jreChoice: { kind: 'bundled' }
    });
  });

  it('a command without arguments is called with an empty object', async () => {
    native.on('ram_budget', () => ({ totalMb: 1, maxHeapMb: 1 }));
    await cmd.ramBudget();
    expect(native.calls[0]).toEqual({ name: 'ram_budget', args: {} });
  });

  it('void wrappers drop the answer', async () => {
    native.on('open_data_dir', () => 'ignored');
    await expect(cmd.openDataDir()).resolves.toBeUndefined();
  });

  it('a failure rejects with the native text unchanged', async () => {
    await expect(cmd.netProbe()).rejects.toThrow('Command net_probe not found');
  });
});

describe('jreChoice', () => {
  it.each([
    ['system', '  /opt/jdk/bin/java  ', { kind: 'system_path', path: '/opt/jdk/bin/java' }],
    ['system', '   ', { kind: 'system_auto' }],
    ['system', null, { kind: 'system_auto' }],
    ['bundled', '/opt/jdk', { kind: 'bundled' }],
    [undefined, '/opt/jdk', { kind: 'bundled' }],
    ['System', '/opt/jdk', { kind: 'bundled' }]
  ])('%j %j', (choice, path, out) => {
    expect(cmd.jreChoice(choice, path)).toEqual(out);
  });
});

describe('launchPlayer', () => {
  it.each([
    [{ username: 'Alex', login: 'l', uuid: 'u', accessToken: 'a' }, 'Alex'],
    [{ username: '', login: 'l', uuid: 'u', accessToken: 'a' }, 'l'],
    [{ username: '', login: '', uuid: 'u', accessToken: 'a' }, 'Steve']
  ])('%j → %s', (session, name) => {
    expect(cmd.launchPlayer(session).username).toBe(name);
  });
});

describe('l31_cover on', () => {
  it.each([
    [{ covered: true }, { covered: true, reason: null }],
    [
      { covered: false, reason: 'ready' },
      { covered: false, reason: 'ready' }
    ],
    [{ reason: 5 }, { covered: false, reason: null }],
    [null, { covered: false, reason: null }]
  ])('%j', async (answer, out) => {
    native.on('l31_cover', () => answer);
    await expect(cmd.l31CoverOn()).resolves.toEqual(out);
    expect(native.calls[0]?.args).toEqual({ on: true });
  });
});

describe('current_os cache', () => {
  it('answers from memory after the first success', async () => {
    native.on('current_os', () => 'linux');
    expect(await cmd.currentOs()).toBe('linux');
    expect(await cmd.currentOs()).toBe('linux');
    expect(await cmd.currentOs()).toBe('linux');
    expect(native.count('current_os')).toBe(1);
  });

  it('does not keep a failure', async () => {
    await expect(cmd.currentOs()).rejects.toThrow();
    native.on('current_os', () => 'linux');
    expect(await cmd.currentOs()).toBe('linux');
    expect(native.count('current_os')).toBe(2);
  });
});

describe('command list', () => {
  it('names 81 commands, three of them never granted to the window', () => {
    expect(new Set(cmd.ALL_COMMANDS).size).toBe(81);
    for (const name of cmd.UNGRANTED_COMMANDS) expect(cmd.ALL_COMMANDS).toContain(name);
  });

  // The native access table is where the names are written; this list must say the same.
  const ACCESS_TABLE = resolve(__dirname, '../../../../src/core/acl.cpp');
  const namesOf = (source: string, list: string): string[] => {
    const start = source.indexOf(`${list} = {`);
    expect(start, list).toBeGreaterThanOrEqual(0);
    const body = source.slice(start, source.indexOf('};', start));
    return [...body.matchAll(/"([a-z0-9_]+)"/g)].map((m) => m[1] ?? '').sort();
  };

  it('names the same commands as the native access table', () => {
    const source = readFileSync(ACCESS_TABLE, 'utf8');
    expect([...cmd.ALL_COMMANDS].sort()).toEqual(namesOf(source, 'kOwnCommands'));
    expect([...cmd.UNGRANTED_COMMANDS].sort()).toEqual(namesOf(source, 'kNotGranted'));
  });

  it('calls only commands of the list', () => {
    const source = readFileSync(resolve(__dirname, 'commands.ts'), 'utf8');
    const called = [...source.matchAll(/\bcall(?:Void)?(?:<[^(]*>)?\(\s*'([^']+)'/g)].map((m) => m[1] ?? '');
    expect(called.length).toBeGreaterThan(0);
    const known = new Set<string>(cmd.ALL_COMMANDS);
    expect(called.filter((name) => !known.has(name))).toEqual([]);
  });
});

describe('the typed maps', () => {
  it('call sends the record its entry asks for and answers its value', async () => {
    native.on('set_autostart', () => null).on('probe_java_runtime', ({ path }) => ({ path, major: 21 }));
    await cmd.call('set_autostart', { enabled: true });
    const runtime = await cmd.call('probe_java_runtime', { path: '/opt/jdk/bin/java' });
    expect(runtime.path).toBe('/opt/jdk/bin/java');
    expect(native.calls).toEqual([
      { name: 'set_autostart', args: { enabled: true } },
      { name: 'probe_java_runtime', args: { path: '/opt/jdk/bin/java' } }
    ]);
  });

  it('a wrong name, argument or payload does not compile', () => {
    // Never run: svelte-check is what reads these lines.
    const refused = async () => {
      // @ts-expect-error `enabled` is a flag, not a text
      await cmd.call('set_autostart', { enabled: 'yes' });
      // @ts-expect-error the command takes a record
      await cmd.call('probe_java_runtime');
      // @ts-expect-error a command without arguments takes none
      await cmd.call('ram_budget', { slug: 'alpha' });
      // @ts-expect-error no such command
      await cmd.call('format_disk', {});
      // @ts-expect-error the download commands are not the window's
      await cmd.call('download_build_v2', {});
      // @ts-expect-error no such event
      await cmd.listen('launcher://nothing', () => {});
      await cmd.listen('launcher://mc-stdout', (p) => {
        // @ts-expect-error a line of output is text
        const n: number = p.line;
        void n;
      });
    };
    expect(typeof refused).toBe('function');
  });

  it('a typed subscription hears the native event', async () => {
    const lines: string[] = [];
    const off = await cmd.listen('launcher://mc-stdout', (p) => lines.push(p.line));
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'Done' });
    off();
    native.emit('launcher://mc-stdout', { stream: 'stdout', line: 'after' });
    expect(lines).toEqual(['Done']);
  });
});

describe('the native door', () => {
  // Only the bridge speaks to the native side and only the command client names commands.
  const LIB = resolve(__dirname, '..');
  const sources = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
      const path = join(dir, e.name);
      if (e.isDirectory()) return sources(path);
      return /\.(ts|svelte)$/.test(e.name) && !/\.test\.ts$/.test(e.name) ? [path] : [];
    });

  it('no module past the command client calls invoke', () => {
    const door = new Set([join(__dirname, 'bridge.ts'), join(__dirname, 'commands.ts')]);
    const callers = [...sources(LIB), ...sources(resolve(LIB, '../routes'))]
      .filter((path) => !door.has(path))
      .filter((path) => /\binvoke\b/.test(readFileSync(path, 'utf8')))
      .map((path) => relative(LIB, path));
    expect(callers).toEqual([]);
  });
});
