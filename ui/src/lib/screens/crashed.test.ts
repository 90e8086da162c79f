// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';
import { crashAddress } from '../rules/crashClassification';
import type { DonePayload } from '../native/types';

let native: ScriptedNative;
let nav: string[];
let mod: typeof import('./crashed.svelte');
let sessionStore: typeof import('../stores/session.svelte');
let screens: InstanceType<typeof mod.CrashScreen>[];

const NV_EARLY = '# Problematic frame:\n# C  [nvoglv64.dll+0x1234]\nat fml.earlydisplay.DisplayWindow.start';
const TOKEN = 'eyJhbGciOiJIUzI1NiJ9.abcdefghijklmnop.qrstuvwxyz0123456789';

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  localStorage.clear();
  nav = [];
  screens = [];
  native = new ScriptedNative({
    ram_budget: () => ({ totalMb: 32_768, maxHeapMb: 16_384 }),
    early_window_status: () => ({ mode: 'off', trialSlug: null }),
    crash_parse_log: () => null,
    get_profile: (a) => ({ id: a.slug, title: 'Альфа', recommendedRamMb: 6144 }),
    request_file_verify: () => null,
    early_window_set_mode: () => null,
    open_crash_reports_dir: () => null,
    report_failure: () => null,
    session_save: () => null
  });
  installNative(native);
  sessionStore = await import('../stores/session.svelte');
  mod = await import('./crashed.svelte');
});

afterEach(() => {
  for (const s of screens) s.destroy();
  vi.useRealTimers();
});

async function open(address: string) {
  const s = new mod.CrashScreen(
    new URL(address, 'http://x').searchParams,
    (p) => nav.push(p),
    () => new Date('2025-03-01T14:05:09Z')
  );
  screens.push(s);
  s.start();
  await settle(20);
  return s;
}

const crash = (slug: string, over: Partial<DonePayload> = {}, opts = {}) =>
  crashAddress(slug, { ok: false, errorCode: 'CLIENT_CRASHED', errorMessage: null, uptimeSec: 40, exitCode: '1', pid: 9, ...over }, opts);

const key = (target: EventTarget | null = null, repeat = false) => {
  const e = new KeyboardEvent('keydown', { key: 'Enter', repeat, cancelable: true });
  Object.defineProperty(e, 'target', { value: target });
  return e;
};

describe('opening', () => {
  it('asks for the budget, the early-window mode and the log analysis once', async () => {
    await open(crash('alpha', { stderrTail: 'boom' }));
    expect(native.count('ram_budget')).toBe(1);
    expect(native.count('early_window_status')).toBe(1);
    expect(native.argsOf('crash_parse_log')).toEqual([{ slug: 'alpha', reportText: 'boom' }]);
  });

  it.each([
    ['SPAWN_FAILED without a trace', crash('alpha', { errorCode: 'SPAWN_FAILED' })],
    ['no slug', '/error/crashed']
  ])('no log analysis for %s', async (_what, address) => {
    await open(address);
    expect(native.count('crash_parse_log')).toBe(0);
  });

  it('failing commands leave their parts empty', async () => {
    for (const name of ['ram_budget', 'early_window_status', 'crash_parse_log']) native.on(name, () => Promise.reject(new Error('нет')));
    const s = await open(crash('alpha', { stderrTail: 'java.lang.OutOfMemoryError' }));
    expect([s.budget, s.earlyMode, s.parse]).toEqual([null, null, null]);
    expect(s.primary.action).toBe('ram');
  });
});

describe('remedies', () => {
  it('no parameters: Enter does nothing, Escape goes to the catalog, slug buttons stay off', async () => {
    const s = await open('/error/crashed');
    expect(s.primary).toMatchObject({ action: 'relaunch', label: 'Запустить снова', needsSlug: true });
    const e = key();
    s.onKey(e);
    expect(e.defaultPrevented).toBe(false);
    s.back();
    expect(nav).toEqual(['/catalog']);
  });

  it('a culprit during the load asks for a file check and relaunches on Enter', async () => {
    native.on('crash_parse_log', () => ({
      culpritMod: 'create',
      culpritModId: 'create',
      errorKind: 'NPE',
      f3c: false,
      stageHint: 'Создание модов',
      loader: 'forge'
    }));
    const s = await open(crash('mega pack', { stderrTail: 'java.lang.OutOfMemoryError' }, { duringLoad: true }));
    expect(s.primary).toMatchObject({ action: 'redownload', label: 'Скачать create заново и перезапустить' });
    expect(s.stageNote).toBe('Загрузка остановилась на этапе «Создание модов».');
    const e = key(document.body);
    s.onKey(e);
    await settle();
    expect(e.defaultPrevented).toBe(true);
    expect(native.argsOf('request_file_verify')).toEqual([{ slug: 'mega pack' }]);
    expect(nav).toEqual(['/download/mega%20pack']);
  });

  it('the same culprit with a confident hint after the load does not redownload', async () => {
    native.on('crash_parse_log', () => ({ culpritMod: 'create', culpritModId: null, errorKind: null, f3c: false, stageHint: null, loader: null }));
    const s = await open(crash('alpha', { stderrTail: 'java.net.ConnectException: Connection refused' }));
    expect(s.culprit).toEqual({ mod: 'create', errorKind: 'ошибка загрузки' });
    expect(s.primary.action).toBe('relaunch');
  });

  it('Enter on a button, a repeat or a summary is not the screen’s', async () => {
    const s = await open(crash('alpha'));
    const button = document.createElement('button');
    const summary = document.createElement('summary');
    const inner = document.createElement('span');
    summary.appendChild(inner);
    for (const e of [key(button), key(inner), key(document.body, true)]) {
      s.onKey(e);
      expect(e.defaultPrevented).toBe(false);
    }
    expect(nav).toEqual([]);
  });

  it('a gpu crash in the early window offers to switch the splash off', async () => {
    const s = await open(crash('alpha', { stderrTail: NV_EARLY }));
    expect(s.offer).toBe('offer');
    expect(s.primary).toMatchObject({ action: 'splash', label: 'Выключить заставку и запустить' });
    s.onKey(key(document.body));
    await settle();
    expect(native.argsOf('early_window_set_mode')).toEqual([{ mode: 'trial' }]);
    expect(nav).toEqual(['/download/alpha']);
  });

  it('a refused splash switch says why and stays', async () => {
    native.on('early_window_set_mode', () => Promise.reject(new Error('файл настроек занят')));
    const s = await open(crash('alpha', { stderrTail: NV_EARLY }));
    await s.splash();
    expect(s.earlyError).toBe('Не удалось выключить заставку: файл настроек занят');
    expect(s.earlyBusy).toBe(false);
    expect(nav).toEqual([]);
  });

  it('with the mode "failed" it is the failed-before state with driver steps', async () => {
    native.on('early_window_status', () => ({ mode: 'failed', trialSlug: null }));
    const s = await open(crash('alpha', { stderrTail: NV_EARLY }));
    expect(s.offer).toBe('failed-before');
    expect(s.driverSteps).toHaveLength(4);
    expect(s.record?.codeTag).toBe('CRASH · nvoglv64.dll · заставка загрузки');
  });

  it('rolled back overrides any kind', async () => {
    const s = await open(crash('alpha', { stderrTail: 'java.lang.OutOfMemoryError' }, { earlyWindowRolledBack: true }));
    expect(s.offer).toBe('rolled-back');
    expect(s.record?.titleAccent).toBe('не помогло');
  });

  it('out of memory with room raises the memory by 2 GiB and relaunches', async () => {
    localStorage.setItem('cv.launcher.modpack.alpha', JSON.stringify({ ramGb: 6, fullscreen: true }));
    const s = await open(crash('alpha', { stderrTail: 'java.lang.OutOfMemoryError: Java heap space' }));
    expect(s.primary).toMatchObject({ action: 'ram', label: 'Поднять память до 8 ГБ и запустить' });
    s.onKey(key(document.body));
    expect(JSON.parse(localStorage.getItem('cv.launcher.modpack.alpha') ?? '')).toEqual({ ramGb: 8, fullscreen: true });
    expect(nav).toEqual(['/download/alpha']);
  });

  it('out of memory at the ceiling: no raise, the limit hint instead', async () => {
    native.on('ram_budget', () => ({ totalMb: 8192, maxHeapMb: 6144 }));
    localStorage.setItem('cv.launcher.modpack.alpha', 'not json');
    const s = await open(crash('alpha', { stderrTail: 'java.lang.OutOfMemoryError' }));
    expect(s.primary.action).toBe('relaunch');
    expect(s.memoryLimitText).toBe('Больше 6 ГБ этот компьютер игре не отдаст. Уменьши дальность прорисовки и закрой браузер и другие тяжёлые программы.');
  });

  it('an auth crash sends the player to sign in', async () => {
    const s = await open(crash('alpha', { stderrTail: 'com.mojang.authlib.exceptions.AuthenticationException: Bad login' }));
    expect(s.primary).toMatchObject({ action: 'relogin', label: 'Перезайти в аккаунт' });
    s.onKey(key(document.body));
    expect(nav).toEqual(['/']);
  });

  it('the folder button shows the refusal', async () => {
    native.on('open_crash_reports_dir', () => Promise.reject(new Error('Игра ещё не писала отчётов о падении для этой сборки')));
    const s = await open(crash('alpha', { crashFile: '/g/c.txt' }));
    await s.openFolder();
    expect(s.folderError).toBe('Игра ещё не писала отчётов о падении для этой сборки');
    expect(native.argsOf('open_crash_reports_dir')).toEqual([{ slug: 'alpha' }]);
  });
});

describe('report', () => {
  it('pressing «Сообщить» twice sends once, with masked tokens and the signed-in user', async () => {
    sessionStore.session.user = { login: 'l', uuid: 'u', username: 'Steve', accessToken: 'at-1', clientToken: 'c', expire: 0 };
    let answer: () => void = () => {};
    native.on('report_failure', () => new Promise<null>((ok) => (answer = () => ok(null))));
    const s = await open(crash('alpha', { stderrTail: `"accessToken": "${TOKEN}"\n--accessToken ${TOKEN.slice(0, 15)}` }));
    const first = s.send();
    const second = s.send();
    expect(s.sendState).toBe('sending');
    answer();
    await Promise.all([first, second]);
    expect(s.sendState).toBe('sent');
    await s.send();
    const calls = native.argsOf('report_failure');
    expect(calls).toHaveLength(1);
    const { report, accessToken } = calls[0] as { report: Record<string, string>; accessToken: string };
    expect(accessToken).toBe('at-1');
    expect(report).toMatchObject({
      stage: 'CRASH',
      code: 'PLAYER_REPORT',
      phase: null,
      serverSlug: 'alpha',
      claimedUsername: 'Steve',
      message: 'отчёт о вылете по кнопке «Сообщить» · в игре'
    });
    expect(report.detail).toContain('"accessToken=<скрыто>"');
    expect(report.detail).toContain(`--accessToken ${TOKEN.slice(0, 15)}`);
    expect(report.detail).not.toContain(TOKEN);
  });

  it('a refused report can be sent again', async () => {
    native.on('report_failure', () => Promise.reject(new Error('отчёт не принят')));
    const s = await open(crash('alpha'));
    await s.send();
    expect(s.sendState).toBe('error');
    native.on('report_failure', () => null);
    await s.send();
    expect(s.sendState).toBe('sent');
    expect(native.argsOf('report_failure')[1]).toMatchObject({ accessToken: null, report: { claimedUsername: null } });
  });

  it('copy falls back to the document’s copy command; both failing shows the error for 2 s', async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new Error('denied')) } });
    (document as unknown as { execCommand: (c: string) => boolean }).execCommand = (c: string) => {
      writes.push(c);
      return true;
    };
    const s = await open(crash('alpha', { stderrTail: `token: ${TOKEN}` }));
    await s.copy();
    expect(writes).toEqual(['copy']);
    expect(s.copyState).toBe('ok');
    expect(document.querySelectorAll('textarea')).toHaveLength(0);
    vi.advanceTimersByTime(1500);
    expect(s.copyState).toBe('idle');
    (document as unknown as { execCommand: () => boolean }).execCommand = () => {
      throw new Error('no');
    };
    await s.copy();
    expect(s.copyState).toBe('err');
    vi.advanceTimersByTime(1999);
    expect(s.copyState).toBe('err');
    vi.advanceTimersByTime(1);
    expect(s.copyState).toBe('idle');
  });

  it('a saved report shows where it went for 4 s; a failed save shows why', async () => {
    const s = await open(crash('alpha', { stderrTail: 'boom' }));
    const told = (detail: unknown) => window.dispatchEvent(new CustomEvent('corvesta-download', { detail }));
    expect([s.saveMark.label('Сохранить .txt'), s.saveMark.title('Сохранить .txt с отчётом')]).toEqual(['Сохранить .txt', 'Сохранить .txt с отчётом']);
    told({ ok: true, path: '/home/p/Загрузки/corvesta-crash-alpha.txt' });
    expect([s.saveMark.label('Сохранить .txt'), s.saveMark.title('Сохранить .txt с отчётом')]).toEqual([
      'Сохранено ✓',
      'Сохранено в /home/p/Загрузки/corvesta-crash-alpha.txt'
    ]);
    vi.advanceTimersByTime(3999);
    expect(s.saveMark.value).toBe('ok');
    vi.advanceTimersByTime(1);
    expect(s.saveMark.value).toBe('idle');
    told({ ok: false, error: 'Не удалось сохранить файл: нет места' });
    expect([s.saveMark.label('Сохранить .txt'), s.saveMark.title('Сохранить .txt с отчётом')]).toEqual(['Ошибка', 'Не удалось сохранить файл: нет места']);
    s.destroy();
    told({ ok: true, path: '/late.txt' });
    expect(s.saveMark.value).toBe('err');
  });

  it('the copied and saved text has its tokens masked', async () => {
    let copied = '';
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void (copied = t) } });
    const s = await open(crash('alpha', { stderrTail: `token: ${TOKEN}` }));
    await s.copy();
    expect(copied).toContain('token=<скрыто>');
    expect(copied).not.toContain(TOKEN);
    expect(s.reportText()).toBe(copied);
  });
});
