import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';
import type { StoredSession } from '../native/types';

const NOW = 1_800_000_000_000;
let native: ScriptedNative;
let nav: string[];
let mod: typeof import('./download.svelte');
let sessionStore: typeof import('../stores/session.svelte');
let launch: (a: Record<string, unknown>) => unknown;
let refresh: () => unknown;

const user = (expireIn = 3_600_000): StoredSession => ({
  login: 'steve@mail',
  uuid: 'u-1',
  username: 'Steve',
  accessToken: 'at',
  clientToken: 'ct',
  expire: NOW + expireIn
});

const refreshed = () => ({ kind: 'Success', data: { accessToken: 'at2', clientToken: 'ct2', uuid: 'u-1', username: 'Steve', expire: NOW + 7_200_000 } });

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  nav = [];
  launch = () => new Promise(() => {});
  refresh = refreshed;
  native = new ScriptedNative({
    get_profile: (a) => ({ id: a.slug, title: 'Альфа', recommendedRamMb: 6144, minRamMb: null, serverAddress: 'mc.example:25565' }),
    refresh_session: () => refresh(),
    session_save: () => null,
    session_clear: () => null,
    launch_v2: (a) => launch(a),
    cancel_launch: () => null,
    report_failure: () => null,
    set_update_required: () => null,
    game_window_visible: () => true,
    dismiss_launcher_window: () => null,
    kill_minecraft: () => 0,
    discord_set_activity: () => true,
    discord_clear_activity: () => null
  });
  installNative(native);
  sessionStore = await import('../stores/session.svelte');
  mod = await import('./download.svelte');
});

afterEach(() => vi.useRealTimers());

async function visit(slug = 'alpha', u: StoredSession | null = user()) {
  if (u) sessionStore.session.user = u;
  const s = new mod.DownloadScreen(slug, (p) => nav.push(p));
  await settle();
  const started = s.start();
  await settle(30);
  return { s, started };
}

const reports = () => native.argsOf('report_failure').map((a) => a.report as Record<string, unknown>);

describe('start of a visit', () => {
  it('renews the session and launches with the stored settings', async () => {
    localStorage.setItem(
      'cv.launcher.modpack.alpha',
      JSON.stringify({ ramGb: 8, fullscreen: true, fullscreenChoiceMade: true, autoJoin: true, java: 'system', javaPath: ' /opt/java ', buildVersion: '1.2' })
    );
    await visit();
    expect(native.count('refresh_session')).toBe(1);
    expect(native.argsOf('launch_v2')).toEqual([
      {
        slug: 'alpha',
        versionLabel: '1.2',
        bearer: 'at2',
        player: { username: 'Steve', uuid: 'u-1', accessToken: 'at2' },
        ramMb: 8192,
        fullscreen: true,
        autoJoinServer: 'mc.example:25565',
        jreChoice: { kind: 'system_path', path: '/opt/java' }
      }
    ]);
  });

  it('without a stored choice sends fullscreen null and the build’s recommendation', async () => {
    await visit();
    expect(native.argsOf('launch_v2')[0]).toMatchObject({
      fullscreen: null,
      ramMb: 6144,
      autoJoinServer: null,
      jreChoice: { kind: 'bundled' },
      versionLabel: null
    });
  });

  it('autoJoin without a server address logs a warning and launches into the menu', async () => {
    native.on('get_profile', (a) => ({ id: a.slug, title: 'Альфа' }));
    localStorage.setItem('cv.launcher.modpack.alpha', '{"autoJoin":true}');
    const { s } = await visit();
    expect(s.logLines.map((l) => [l.level, l.msg])).toEqual([['warn', 'Автовход включён, но у сборки не задан адрес сервера — запускаем в меню']]);
    expect(native.argsOf('launch_v2')[0]?.autoJoinServer).toBeNull();
  });

  it('an account service that is down with a session still valid launches', async () => {
    refresh = () => {
      throw new Error('network: down');
    };
    await visit();
    expect(native.count('launch_v2')).toBe(1);
  });

  it('an account service that is down with an expired session shows the error and does not launch', async () => {
    refresh = () => {
      throw new Error('network: down');
    };
    const { s } = await visit('alpha', user(-1000));
    expect(s.error).toBe(mod.EXPIRED_OFFLINE_TEXT);
    expect(native.count('launch_v2')).toBe(0);
  });

  it('without a session goes to sign-in with the way back', async () => {
    native.on('session_load', () => null);
    await visit('my pack', null);
    expect(nav).toEqual(['/?from=%2Fcard%2Fmy%20pack']);
  });

  it('a pending launcher update sends the player back to the card', async () => {
    const update = await import('../stores/launcherUpdate.svelte');
    update.launcherUpdate.set_required_update('9.9.9');
    await visit();
    expect(nav).toEqual(['/card/alpha']);
    expect(native.count('launch_v2')).toBe(0);
  });
});

describe('progress', () => {
  it('never moves back, caps at 100, switches the speed unit with hysteresis and marks the download begun', async () => {
    const { s } = await visit();
    s.onProgress({ stage: 'manifest', percent: 5, totalBytes: 100 });
    expect(s.downloadBegan).toBe(false);
    s.onProgress({ stage: 'mods', percent: 40, totalBytes: 100, speedKbps: 1500 });
    s.onProgress({ stage: 'mods', percent: 30, totalBytes: 100, speedKbps: 950 });
    expect([s.percent, s.downloadBegan, s.speed.num, s.speed.unit]).toEqual([40, true, '0.9', 'МБ/c']);
    s.onProgress({ stage: 'verify', percent: 140 });
    expect(s.percent).toBe(100);
  });

  it('says a retry while one is under way, and only then', async () => {
    const { s } = await visit();
    const cases: [unknown, string | null][] = [
      [undefined, null],
      [{ attempt: 2, attempts: 4, reason: 'не удалось подключиться' }, 'не удалось подключиться — повтор 2 из 4…'],
      [{ attempt: 3, attempts: 4, reason: ' ' }, 'повтор 3 из 4…'],
      // The first attempt is no retry; a record of another shape says nothing.
      [{ attempt: 1, attempts: 4, reason: 'x' }, null],
      [{ attempt: '2', attempts: 4 }, null],
      [undefined, null]
    ];
    for (const [retry, note] of cases) {
      s.onProgress({ stage: 'manifest', percent: 4, retry });
      expect(s.retryNote).toBe(note);
    }
  });

  it('a stall of two minutes before the start is reported once', async () => {
    const { s } = await visit();
    const e = { stage: 'mods', percent: 10, downloadedBytes: 5, doneFiles: 1, totalFiles: 4, totalBytes: 9, stageSec: 3 };
    s.onProgress(e);
    vi.setSystemTime(NOW + 121_000);
    s.onProgress(e);
    s.onProgress({ ...e, downloadedBytes: 6 });
    vi.setSystemTime(NOW + 400_000);
    s.onProgress({ ...e, downloadedBytes: 6 });
    await settle();
    expect(reports().filter((r) => r.stage === 'STALL')).toEqual([
      expect.objectContaining({ code: 'NO_PROGRESS', phase: 'mods', message: '121 с без движения; файлов 1/4, байт 5/9, стадия идёт 3 с', serverSlug: 'alpha' })
    ]);
  });

  it('keeps at most 201 log lines', async () => {
    const { s } = await visit();
    for (let i = 0; i < 250; i++) s.onLog({ ts: 't', level: 'info', msg: `m${i}` });
    expect(s.logLines.length).toBe(201);
    expect(s.logLines.at(-1)?.msg).toBe('m249');
  });
});

describe('rejections', () => {
  it.each([
    ['CANCELLED', null, [], 0],
    [
      'network: connection refused',
      null,
      ['/error/no-connection?from=%2Fcard%2Falpha&slug=alpha&errorCode=NET_UNREACHABLE&errorMessage=network%3A+connection+refused'],
      1
    ],
    ['spawn: java not found', null, ['/error/crashed?slug=alpha&code=SPAWN_FAILED&message=spawn%3A+java+not+found'], 1],
    ['Что-то сломалось', 'Что-то сломалось', [], 1]
  ])('%s', async (text, error, navigated, reportCount) => {
    launch = () => {
      throw new Error(text);
    };
    const { s } = await visit();
    await settle(20);
    expect(s.error).toBe(error);
    expect(nav).toEqual(navigated);
    expect(reports().length).toBe(reportCount);
  });

  it('no connection after the download began stays with the text in the banner', async () => {
    let fail: (e: Error) => void = () => {};
    launch = () => new Promise((_, no) => (fail = no));
    const { s, started } = await visit();
    s.onProgress({ stage: 'mods', percent: 20, totalBytes: 1000 });
    fail(new Error('network: timeout'));
    await started;
    expect(s.error).toBe('network: timeout');
    expect(s.banner?.title).toBe('Не удалось скачать файл');
    expect(nav).toEqual([]);
  });

  it('a build no longer published clears the pin and names the version; without a pin the not-ready panel shows', async () => {
    localStorage.setItem('cv.launcher.modpack.alpha', '{"buildVersion":"1.2","ramGb":6}');
    launch = () => {
      throw new Error('Профиль сборки alpha не настроен');
    };
    const first = await visit();
    await first.started;
    expect(first.s.error).toBe(
      'Версия 1.2 больше не публикуется — её заменили новой. Закрепление снято, нажмите «Играть» ещё раз, чтобы поставить актуальную.'
    );
    expect(JSON.parse(localStorage.getItem('cv.launcher.modpack.alpha') ?? '{}')).toEqual({ buildVersion: null, ramGb: 6 });
    const second = await visit();
    await second.started;
    expect(second.s.buildNotReady).toBe(true);
  });
});

describe('the game', () => {
  it('start event → quiet panel and the window leaves once the game window shows; the end goes back to the card', async () => {
    let done: (v: unknown) => void = () => {};
    launch = () => new Promise((ok) => (done = ok));
    const { s } = await visit();
    // The last sample came while the files were still arriving: the start settles the rail.
    native.emit('launcher://progress', { stage: 'mods', percent: 30, totalBytes: 4096, downloadedBytes: 1024, doneFiles: 3, totalFiles: 4, speedKbps: 2 });
    native.emit('launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid: 4242 });
    expect([s.launched, s.gamePid, s.percent, s.stage]).toEqual([true, 4242, 100, 'launch']);
    native.emit('launcher://done', { ok: false, errorCode: 'X', errorMessage: 'other', pid: 99 });
    expect(s.launched).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(native.count('dismiss_launcher_window')).toBe(1);
    done({ pid: 4242 });
    native.emit('launcher://done', { ok: true, errorCode: null, errorMessage: null, pid: 4242 });
    expect(nav).toEqual(['/card/alpha']);
  });

  it('with debug mode the start opens the game log', async () => {
    localStorage.setItem('cv.launcher.settings', '{"debug":true}');
    const { s } = await visit();
    native.emit('launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid: 7 });
    expect(s.launched).toBe(true);
    expect(nav).toEqual(['/debug']);
  });

  it('"Прервать" cancels and goes back to the card; the CANCELLED answer shows nothing', async () => {
    let fail: (e: Error) => void = () => {};
    launch = () => new Promise((_, no) => (fail = no));
    const { s, started } = await visit();
    s.abort();
    expect(native.count('cancel_launch')).toBe(1);
    expect(nav).toEqual(['/card/alpha']);
    s.destroy();
    fail(new Error('CANCELLED'));
    await started;
    expect(s.error).toBeNull();
    expect(reports()).toEqual([]);
  });

  it('leaving removes every subscription', async () => {
    const { s } = await visit();
    expect(native.listening('launcher://progress')).toBe(1);
    s.destroy();
    for (const e of ['launcher://progress', 'launcher://log', 'launcher://done', 'launcher://game-load', 'launcher://game-ready']) {
      expect(native.listening(e), e).toBe(0);
    }
  });
});
