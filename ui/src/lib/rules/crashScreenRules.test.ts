import { describe, expect, it } from 'vitest';
import { crashAddress, crashHint, driverCrash } from './crashClassification';
import {
  crashCulprit,
  crashMemory,
  crashReportText,
  decodeTrace,
  duringLead,
  playerReport,
  presentation,
  readCrashQuery,
  saveFileName,
  stageNote,
  titleByCode,
  uptimeText,
  type CrashQuery
} from './crashScreenRules';
import { DISCORD_INVITE, siteUrl } from './site';
import { maskTokens } from './tokenMask';
import type { CrashParseResult } from '../native/types';

const query = (path: string): CrashQuery => readCrashQuery(new URL(path, 'http://x').searchParams);
const parse = (over: Partial<CrashParseResult> = {}): CrashParseResult => ({
  culpritMod: null,
  culpritModId: null,
  errorKind: null,
  f3c: false,
  stageHint: null,
  loader: null,
  ...over
});

describe('the address', () => {
  it('no parameters: the defaults', () => {
    expect(query('/error/crashed')).toEqual({
      slug: '',
      code: 'CLIENT_CRASHED',
      message: '',
      uptime: 0,
      exitCode: '—',
      exitCodeParam: null,
      pid: 0,
      crashFile: '',
      shutdown: null,
      env: '',
      during: false,
      trace: '',
      earlyWindowRolledBack: false
    });
  });

  it('reads what the crash address of a done event writes', () => {
    const tail = 'Ошибка: java.lang.OutOfMemoryError: Java heap space\n\tat x.y(Z.java:1) ✓';
    const addr = crashAddress(
      'mega pack',
      {
        ok: false,
        errorCode: 'CLIENT_CRASHED',
        errorMessage: 'игра завершилась с кодом 1',
        uptimeSec: 3725,
        exitCode: '1',
        pid: 4242,
        stderrTail: tail,
        crashFile: '/g/crash-reports/crash-2025.txt',
        shutdownSec: 3,
        launchEnv: 'java 17 · 4 ГБ'
      },
      { earlyWindowRolledBack: true, duringLoad: true }
    );
    expect(query(addr)).toEqual({
      slug: 'mega pack',
      code: 'CLIENT_CRASHED',
      message: 'игра завершилась с кодом 1',
      uptime: 3725,
      exitCode: '1',
      exitCodeParam: '1',
      pid: 4242,
      crashFile: '/g/crash-reports/crash-2025.txt',
      shutdown: 3,
      env: 'java 17 · 4 ГБ',
      during: true,
      trace: tail,
      earlyWindowRolledBack: true
    });
  });

  it.each([
    ['uptime=abc&pid=12x&shutdown=soon', { uptime: 0, pid: 0, shutdown: null }],
    ['uptime=-5&pid=7&shutdown=0', { uptime: -5, pid: 7, shutdown: 0 }],
    ['during=true&earlyWindow=yes', { during: false, earlyWindowRolledBack: false }]
  ])('%s', (search, want) => expect(query(`/e?${search}`)).toMatchObject(want));

  it.each([
    ['not base64', '%%%'],
    ['not UTF-8', btoa(String.fromCharCode(0xff, 0xfe, 0x41))],
    ['empty', '']
  ])('a trace that is %s is empty', (_what, b64) => expect(decodeTrace(b64)).toBe(''));
});

describe('texts', () => {
  it.each([
    [3725, '1ч 02м 05с'],
    [65, '1м 05с'],
    [9, '9с'],
    [0, '—'],
    [-3, '—'],
    [3600, '1ч 00м 00с']
  ])('uptime %d → %s', (sec, text) => expect(uptimeText(sec)).toBe(text));

  it.each([
    ['CLIENT_CRASHED', 'Игра вылетела'],
    ['SPAWN_FAILED', 'Не удалось запустить игру'],
    ['JAVA_NOT_FOUND', 'Не найдена Java'],
    ['WHATEVER', 'Запуск не удался']
  ])('title of %s', (code, title) => expect(titleByCode(code)).toBe(title));

  it('the during-load lead collapses the blank of an empty stage note', () => {
    expect(duringLead('')).toBe(
      'Игра закрылась до главного меню — до игровой сессии дело не дошло. Попробуй запустить снова; если повторится — отчёт ниже подскажет, в чём дело.'
    );
    expect(duringLead(stageNote(true, parse({ stageHint: 'Создание модов' })))).toContain('дошло. Загрузка остановилась на этапе «Создание модов». Попробуй');
    expect(stageNote(false, parse({ stageHint: 'Создание модов' }))).toBe('');
  });
});

describe('presentation', () => {
  const NV = '# Problematic frame:\n# C  [nvoglv64.dll+0x1234]\nat fml.earlydisplay.DisplayWindow';

  it('by hint kind, with links', () => {
    expect(presentation(crashHint('java.lang.OutOfMemoryError: Java heap space'), null, null)).toMatchObject({
      codeTag: 'CRASH · java.lang.OutOfMemoryError',
      titleBefore: 'Сборке не ',
      titleAccent: 'хватило памяти',
      footLink: { href: DISCORD_INVITE, label: 'Discord →' }
    });
    expect(presentation(crashHint('Manually triggered debug crash'), null, null)?.codeTag).toBe('CRASH · F3+C · тестовый вылет');
    expect(presentation(crashHint('java.net.ConnectException: refused'), null, null)?.footLink).toEqual({ href: siteUrl('/status'), label: 'Status →' });
    expect(presentation(null, null, null)).toBeNull();
  });

  it('the offer state wins over the kind and names the module', () => {
    const hint = crashHint(NV);
    const drv = driverCrash(NV);
    expect(presentation(hint, 'offer', drv)).toMatchObject({ codeTag: 'CRASH · nvoglv64.dll · заставка загрузки', footLink: null });
    expect(presentation(hint, 'failed-before', drv)?.footHint).toBe('если сменил драйвер — можно ещё раз попробовать без заставки');
    expect(presentation(crashHint('java.lang.OutOfMemoryError'), 'rolled-back', null)).toMatchObject({
      codeTag: 'CRASH · видеодрайвер · без заставки',
      titleBefore: 'Без заставки ',
      titleAccent: 'не помогло'
    });
  });
});

describe('culprit and memory', () => {
  it('no culprit for an F3+C crash, an F3+C log or a log without a mod', () => {
    const withMod = parse({ culpritMod: 'create', culpritModId: 'create' });
    expect(crashCulprit(crashHint('Manually triggered debug crash'), withMod)).toBeNull();
    expect(crashCulprit(null, { ...withMod, f3c: true })).toBeNull();
    expect(crashCulprit(null, parse())).toBeNull();
    expect(crashCulprit(null, null)).toBeNull();
    expect(crashCulprit(null, withMod)).toEqual({ mod: 'create', errorKind: 'ошибка загрузки' });
  });

  it('raises by 2 GiB within the heap ceiling, in 256 MiB steps', () => {
    const profile = { id: 'a', title: 'A', recommendedRamMb: 6144 };
    expect(crashMemory(undefined, profile, { totalMb: 32_000, maxHeapMb: 16_000 })).toEqual({ currentGb: 6, raisedGb: 8, bumpable: true });
    expect(crashMemory(7, profile, { totalMb: 16_000, maxHeapMb: 8100 })).toEqual({ currentGb: 7, raisedGb: 7.75, bumpable: true });
    expect(crashMemory(8, profile, { totalMb: 16_000, maxHeapMb: 8192 })).toEqual({ currentGb: 8, raisedGb: 8, bumpable: false });
    expect(crashMemory('x', null, null).currentGb).toBe(4);
  });
});

describe('report text', () => {
  const NOW = new Date('2025-03-01T14:05:09.123Z');

  it('with every optional line', () => {
    const q = query(
      crashAddress('alpha', {
        ok: false,
        errorCode: 'CLIENT_CRASHED',
        errorMessage: 'код 1',
        uptimeSec: 65,
        exitCode: '1',
        pid: 77,
        stderrTail: 'line one\nline two',
        crashFile: '/g/crash.txt',
        shutdownSec: 4,
        launchEnv: 'env'
      })
    );
    const text = crashReportText(
      { query: q, suspected: 'Create (create)', parse: parse({ culpritMod: 'create', culpritModId: 'create', errorKind: 'NPE', stageHint: 'Создание модов' }) },
      NOW
    );
    expect(text.split('\n')).toEqual([
      'Corvesta Launcher — crash report',
      '-'.repeat(36),
      'Когда:   2025-03-01T14:05:09.123Z',
      'Сборка:  alpha',
      'Код:     CLIENT_CRASHED',
      'Exit:    1',
      'Uptime:  1м 05с',
      'PID:     77',
      'Файл:    /g/crash.txt',
      'Мод (по версии Forge): Create (create)',
      'Мод (по latest.log): create (create) — NPE',
      'Этап:   Создание модов',
      'Выход:   упала через 4 с после «Stopping!»',
      'Окружение: env',
      'Сообщение лаунчера:',
      '  код 1',
      '',
      'Отчёт игры (2 строк, список модов вырезан):',
      '-'.repeat(36),
      'line one',
      'line two'
    ]);
  });

  it('bare', () => {
    const text = crashReportText({ query: query('/e'), suspected: '', parse: null }, NOW);
    expect(text.split('\n').slice(3)).toEqual([
      'Сборка:  —',
      'Код:     CLIENT_CRASHED',
      'Exit:    —',
      'Uptime:  —',
      'PID:     —',
      'Сообщение лаунчера:',
      '  —',
      '',
      'Вывод клиента (последние 0 строк):',
      '-'.repeat(36),
      '(пусто)'
    ]);
    expect(crashReportText({ query: query('/e'), suspected: '', parse: parse({ culpritMod: 'x.jar' }) }, NOW)).toContain('\nМод (по latest.log): x.jar\n');
  });

  it('file name of a saved report', () => {
    expect(saveFileName('alpha', NOW)).toBe('corvesta-crash-alpha-2025-03-01-14-05-09.txt');
    expect(saveFileName('', NOW)).toBe('corvesta-crash-unknown-2025-03-01-14-05-09.txt');
  });
});

describe('token masking and the player report', () => {
  const long = 'A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0';

  it.each([
    [`"accessToken": "${long}"`, '"accessToken=<скрыто>"'],
    [`refresh_token=${long}`, 'refresh_token=<скрыто>'],
    [`Authorization: Bearer ${long}`, 'Authorization: Bearer=<скрыто>'],
    [`--accessToken ${long} --uuid x`, '--accessToken=<скрыто> --uuid x'],
    [`TOKEN:'${long.slice(0, 16)}'`, "TOKEN=<скрыто>'"],
    [`"accessToken": "${long.slice(0, 15)}"`, `"accessToken": "${long.slice(0, 15)}"`],
    ['token expired', 'token expired']
  ])('%s', (text, masked) => expect(maskTokens(text)).toBe(masked));

  it('the player report carries the masked text', () => {
    const r = playerReport(`  trace "accessToken": "${long}"  `, true, 'alpha', 'Steve');
    expect(r).toEqual({
      stage: 'CRASH',
      code: 'PLAYER_REPORT',
      phase: null,
      message: 'отчёт о вылете по кнопке «Сообщить» · во время загрузки',
      detail: 'trace "accessToken=<скрыто>"',
      serverSlug: 'alpha',
      claimedUsername: 'Steve'
    });
    expect(playerReport('x', false, '', null)).toMatchObject({
      message: 'отчёт о вылете по кнопке «Сообщить» · в игре',
      serverSlug: null,
      claimedUsername: null
    });
    expect(playerReport('  \n ', false, 'a', null)).toBeNull();
  });
});
