import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  classifyLaunchError,
  compactStorageText,
  crashAddress,
  crashCode,
  crashHint,
  driverAdvice,
  driverCrash,
  earlyWindowDecision,
  earlyWindowOfferState,
  earlyWindowStep,
  remedy,
  suspectedMod
} from './crashClassification';
import type { EarlyWindowMode, EarlyWindowStatus } from '../native/types';

// Written by the core's own rendering (tests/unit/core/launch_error_test.cpp).
const CORE_TEXTS = resolve(__dirname, '../../../../tests/fixtures/launch_error_texts.json');

const NV_FRAME = '# Problematic frame:\n# C  [libnvidia-glcore.so.535.104+0x123456]\n';
const INTEL_FRAME = '# Problematic frame:\n# C  [ig9icd64.dll+0xabc]\n';
const AMD_FRAME = '# Problematic frame:\n# C  [atio6axx.dll+0x1f]\n';
const JVM_FRAME = '# Problematic frame:\n# C  [libjvm.so+0x99]\n';
const EARLY = '\tat net.minecraftforge.fml.earlydisplay.DisplayWindow.start\n';

describe('classifyLaunchError', () => {
  it.each([
    ['CANCELLED', 'ignored'],
    ['CANCELLED ', 'banner'],
    ['AUTH_EXPIRED: токен истёк', 'authExpired'],
    ['Профиль сборки alpha не настроен', 'buildUnavailable'],
    ['Стадия получение профиля сборки: нет записи (HTTP 404)', 'buildUnavailable'],
    ['Стадия получение профиля сборки: ошибка (HTTP 500)', 'banner'],
    ['network: connection refused', 'noConnection'],
    ['spawn: permission denied', 'spawnFailed'],
    ['JRE для платформы linux-x64 не найден в bundle', 'spawnFailed'],
    ['Уже идёт другая установка или запуск — прервите её или дождитесь завершения', 'banner']
  ])('%j → %s', (text, kind) => {
    expect(classifyLaunchError(text).kind).toBe(kind);
  });

  it('keeps the text as the message of the kinds that show it', () => {
    expect(classifyLaunchError('network: x')).toEqual({ kind: 'noConnection', message: 'network: x' });
    expect(classifyLaunchError('что-то')).toEqual({ kind: 'banner', message: 'что-то' });
  });

  it('tells the kind of every text the core renders', () => {
    const rows = JSON.parse(readFileSync(CORE_TEXTS, 'utf8')) as { text: string; kind: string }[];
    expect(rows.length).toBeGreaterThan(0);
    for (const { text, kind } of rows) expect({ text, kind: classifyLaunchError(text).kind }).toEqual({ text, kind });
  });

  it('compacts a storage refusal after its marker', () => {
    const text =
      'STORAGE_DENIED: GET https://cdn.example/blobs/ab/cdef.blob (HTTP 403) <Error><Code>AccessDenied</Code><RequestId>REQ42…tail</RequestId></Error>';
    expect(classifyLaunchError(text)).toEqual({
      kind: 'storageDenied',
      message: 'файл cdef.blob, HTTP 403 AccessDenied, запрос REQ42'
    });
  });
});

describe('compactStorageText', () => {
  it.each([
    ['only a status', 'отказ (HTTP 401)', 'HTTP 401'],
    ['only a code', '<Code>NoSuchKey</Code>', 'HTTP NoSuchKey'],
    ['address ending before a blank', 'https://h/a/b/file.bin (HTTP 403)', 'файл file.bin, HTTP 403'],
    ['address ending before a parenthesis', '(GET https://h/x/y.zip) (HTTP 403)', 'файл y.zip, HTTP 403']
  ])('%s', (_, text, out) => {
    expect(compactStorageText(text)).toBe(out);
  });

  it('cuts a long text without status and code to 200 characters and an ellipsis', () => {
    const text = 'я'.repeat(250);
    expect(compactStorageText(text)).toBe('я'.repeat(200) + '…');
    expect(compactStorageText('коротко')).toBe('коротко');
  });
});

describe('crashAddress', () => {
  it('writes the parameters in order, only those present', () => {
    const addr = crashAddress(
      'alpha',
      {
        ok: false,
        errorCode: 'CLIENT_CRASHED',
        errorMessage: 'упала',
        uptimeSec: 0,
        exitCode: '1',
        pid: 42,
        stderrTail: 'ошибка',
        crashFile: '/x/crash.txt',
        shutdownSec: 3,
        launchEnv: 'java 17'
      },
      { earlyWindowRolledBack: true, duringLoad: true }
    );
    const url = new URL(addr, 'http://h');
    expect(url.pathname).toBe('/error/crashed');
    expect([...url.searchParams.keys()]).toEqual([
      'slug',
      'uptime',
      'exitCode',
      'pid',
      'message',
      'code',
      'traceB64',
      'crashFile',
      'shutdown',
      'env',
      'earlyWindow',
      'during'
    ]);
    expect(url.searchParams.get('uptime')).toBe('0');
    expect(url.searchParams.get('earlyWindow')).toBe('rolled-back');
    expect(url.searchParams.get('during')).toBe('1');
    const bytes = Uint8Array.from(atob(url.searchParams.get('traceB64') ?? ''), (c) => c.charCodeAt(0));
    expect(new TextDecoder().decode(bytes)).toBe('ошибка');
  });

  it('leaves out empty and missing values', () => {
    const addr = crashAddress('b', { ok: false, errorCode: '', errorMessage: null, stderrTail: '', exitCode: '' });
    expect(addr).toBe('/error/crashed?slug=b');
  });
});

describe('suspectedMod', () => {
  it.each([
    ['a named mod', ['x', 'Suspected Mod: Create (create)', 'y'], 'Create (create)'],
    ['NONE', ['Suspected Mods: NONE', 'Next line'], ''],
    ['nothing after the colon', ['Suspected Mods: ', '\tExample Mod (example), Version: 1.0', 'z'], 'Example Mod (example), Version: 1.0'],
    ['no such line', ['Description: boom'], ''],
    ['too long', [`Suspected Mod: ${'m'.repeat(301)}`], ''],
    ['only the first line counts', ['Suspected Mod: A', 'Suspected Mod: B'], 'A']
  ])('%s', (_, lines, mod) => {
    expect(suspectedMod(lines)).toBe(mod);
  });
});

describe('driverCrash and crash hints', () => {
  it('an NVIDIA Linux driver crash in the early display offers the early-window remedy', () => {
    const text = NV_FRAME + EARLY;
    expect(driverCrash(text)).toEqual({ module: 'libnvidia-glcore.so.535.104', vendor: 'NVIDIA', closing: false });
    const hint = crashHint(text);
    expect(hint?.kind).toBe('gpu');
    expect(hint?.remedy).toBe('early-window');
    expect(hint?.hint).toContain('видеодрайвера NVIDIA (libnvidia-glcore.so.535.104)');
  });

  it('the same crash while the window closes gives the closing variant without the remedy', () => {
    const hint = crashHint(NV_FRAME + EARLY + 'glfwTerminate\n');
    expect(hint?.kind).toBe('gpu');
    expect(hint?.remedy).toBeUndefined();
    expect(hint?.hint).toBe(
      'Игра упала внутри видеодрайвера NVIDIA (libnvidia-glcore.so.535.104) уже при закрытии окна — прогресс не потерян. Обнови драйвер NVIDIA с сайта производителя; если он только что обновлялся — откати на предыдущую версию.'
    );
  });

  it.each([
    ['a JVM frame is no driver crash', JVM_FRAME, null],
    ['AMD Windows driver', AMD_FRAME, 'AMD'],
    ['Intel Windows driver', INTEL_FRAME, 'Intel'],
    ['Mesa driver without vendor', '# Problematic frame:\n# C  [iris_dri.so+0x1]\n', 'Intel'],
    ['generic dri driver', '# Problematic frame:\n# C  [swrast_dri.so+0x1]\n', '']
  ])('%s', (_, text, vendor) => {
    const crash = driverCrash(text);
    expect(crash === null ? null : crash.vendor).toBe(vendor);
  });

  it('an Intel shader crash names the launcher folder of Java', () => {
    const hint = crashHint(INTEL_FRAME + 'glLinkProgram\n');
    expect(hint?.kind).toBe('gpu');
    expect(hint?.hint).toContain('(cache\\jre\\…\\bin)');
  });

  it('a driver crash without a vendor uses the neutral texts', () => {
    const hint = crashHint('# Problematic frame:\n# C  [swrast_dri.so+0x1]\n');
    expect(hint?.hint).toBe(
      'Игра упала внутри видеодрайвера (swrast_dri.so). Обнови драйвер видеокарты; если он только что обновлялся — откати на предыдущую версию.'
    );
  });

  it.each([
    ['Manually triggered debug crash', {}, 'f3c'],
    ['java.lang.OutOfMemoryError: Java heap space', {}, 'oom'],
    ['There is insufficient memory for the Java Runtime Environment to continue.', {}, 'ram'],
    ['Could not reserve enough space for 8388608KB object heap', {}, 'ram'],
    ['The driver does not appear to support OpenGL', {}, 'gpu'],
    ['GLFW error 65543', {}, 'gpu'],
    ['anything', { shutdown: true }, 'exit'],
    ['java.lang.OutOfMemoryError', { shutdown: true }, 'oom'],
    ['Failed to find Premain-Class manifest attribute', {}, 'agent'],
    ['at moe.yushi.authlibinjector.Premain.premain', {}, 'agent'],
    ['nothing known', { exitCode: '0xcfffffff' }, 'hang'],
    ['java.lang.UnsupportedClassVersionError: x', {}, 'java'],
    ['[authlib-injector] [ERROR] Failed to fetch metadata', {}, 'net'],
    ['java.net.ConnectException: Connection refused', {}, 'net'],
    ['java.lang.NoClassDefFoundError: a/b', {}, 'files'],
    ['com.mojang.authlib.exceptions.AuthenticationException: Bad login', {}, 'auth'],
    ['', {}, null],
    ['всё хорошо', {}, null]
  ])('%j %j → %s', (text, options, kind) => {
    expect(crashHint(text, options)?.kind ?? null).toBe(kind);
  });

  it('an agent failure with a class-version error asks to update the launcher', () => {
    expect(crashHint('processing of -javaagent failed\nUnsupportedClassVersionError')?.hint).toContain('Эта версия лаунчера');
  });

  it('report codes come from the kind', () => {
    expect(crashCode(crashHint('Java heap space'))).toBe('CRASH_OOM');
    expect(crashCode(null)).toBe('CRASH_UNKNOWN');
  });
});

describe('early-window experiment', () => {
  const trial: EarlyWindowStatus = { mode: 'trial', trialSlug: 'alpha' };
  const base = { slug: 'alpha', launched: true, ok: false, uptimeSec: 5 as number | null, trace: '' };

  it.each([
    ['not launched', { launched: false, trace: NV_FRAME + EARLY }, 'pending'],
    ['another build', { slug: 'beta', trace: NV_FRAME + EARLY }, 'pending'],
    ['early-display driver crash after 5 s', { trace: NV_FRAME + EARLY }, 'rollback'],
    ['window-creation driver crash under 180 s', { trace: NV_FRAME + 'glfwCreateWindow', uptimeSec: 100 }, 'rollback'],
    ['window-creation driver crash after 200 s', { trace: NV_FRAME + 'glfwCreateWindow', uptimeSec: 200 }, 'keep'],
    ['crash after 200 s', { uptimeSec: 200 }, 'keep'],
    ['ended ok after 20 s', { ok: true, uptimeSec: 20 }, 'pending'],
    ['ended ok after 30 s', { ok: true, uptimeSec: 30 }, 'keep'],
    ['unknown uptime', { uptimeSec: null }, 'pending']
  ])('%s → %s', (_, change, decision) => {
    expect(earlyWindowDecision({ ...base, ...change }, trial)).toBe(decision);
  });

  it.each([
    ['rollback sets failed', { trace: NV_FRAME + EARLY }, 'trial', 'failed', true, ['failed']],
    ['keep sets kept', { uptimeSec: 200 }, 'trial', 'kept', false, ['kept']],
    ['pending changes nothing', { ok: true, uptimeSec: 20 }, 'trial', 'trial', false, []],
    ['no trial: nothing decided', { trace: NV_FRAME + EARLY }, 'off', 'off', false, []]
  ])('%s', async (_, change, mode, after, rolledBack, sets) => {
    const set: EarlyWindowMode[] = [];
    const result = await earlyWindowStep(
      { ...base, ...change },
      {
        getStatus: async () => ({ mode: mode as EarlyWindowMode, trialSlug: 'alpha' }),
        setMode: async (m) => {
          set.push(m);
        }
      }
    );
    expect(result).toEqual({ before: mode, after, rolledBack });
    expect(set).toEqual(sets);
  });

  it('passes a failing status query on to the caller', async () => {
    await expect(
      earlyWindowStep(base, {
        getStatus: () => Promise.reject(new Error('нет')),
        setMode: async () => {}
      })
    ).rejects.toThrow('нет');
  });

  it.each([
    [null, 'off', true, 'rolled-back'],
    [{ kind: 'gpu', hint: '', remedy: 'early-window' }, 'off', false, 'offer'],
    [{ kind: 'gpu', hint: '', remedy: 'early-window' }, 'failed', false, 'failed-before'],
    [{ kind: 'gpu', hint: '', remedy: 'early-window' }, 'kept', false, null],
    [{ kind: 'gpu', hint: '' }, 'off', false, null]
  ] as const)('offer state %j %s %s → %s', (hint, mode, rolledBack, out) => {
    expect(earlyWindowOfferState(hint, mode, rolledBack)).toBe(out);
  });
});

describe('remedy and advice', () => {
  it.each([
    [{ culprit: 'mod', duringLoad: true, confident: true }, 'redownload'],
    [{ culprit: 'mod', confident: false }, 'redownload'],
    [{ culprit: 'mod', confident: true, splashOffer: true }, 'splash'],
    [{ ramBumpable: true, auth: true }, 'ram'],
    [{ auth: true }, 'relogin'],
    [{}, 'relaunch']
  ])('%j → %s', (input, out) => {
    expect(remedy(input)).toBe(out);
  });

  it('gives a vendor text and three common ones', () => {
    for (const vendor of ['AMD', 'NVIDIA', 'Intel', '']) {
      const advice = driverAdvice(vendor);
      expect(advice).toHaveLength(4);
      expect(advice[3]).toBe('Не помогло — напиши в Discord #bugs: отчёт об этом вылете у нас уже есть.');
    }
    expect(driverAdvice('NVIDIA')[0]).toContain('DDU (Display Driver Uninstaller)');
    expect(driverAdvice('')[0]).toBe('Переустанови драйвер видеокарты начисто и поставь свежий с сайта производителя.');
  });
});
