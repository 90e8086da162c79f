import { describe, expect, it } from 'vitest';
import {
  bannerText,
  clearedPin,
  etaText,
  mibText,
  nextPercent,
  noConnectionAddress,
  parseLaunchSettings,
  presenceBucket,
  signInAddress,
  speedDisplay,
  StallWatch,
  stallMessage,
  ZERO_SPEED
} from './launchRules';

describe('per-build record as the launch reads it', () => {
  it.each([
    ['missing', null, { fullscreen: null, autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null }],
    ['not JSON', '{x', { fullscreen: null, autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null }],
    ['no choice made', '{"fullscreen":true}', { fullscreen: null }],
    ['choice made', '{"fullscreen":false,"fullscreenChoiceMade":true}', { fullscreen: false }],
    [
      'truthy is not true',
      '{"autoJoin":1,"java":"System","javaPath":"","buildVersion":""}',
      { autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null }
    ],
    [
      'system with a path and a pin',
      '{"java":"system","javaPath":"/j","buildVersion":"1.2","ramGb":"8"}',
      { java: 'system', javaPath: '/j', buildVersion: '1.2', ramGb: '8' }
    ]
  ])('%s', (_, raw, expected) => expect(parseLaunchSettings(raw)).toMatchObject(expected));

  it('clearing a pin keeps the other members; a missing record becomes the pin alone', () => {
    expect(JSON.parse(clearedPin('{"ramGb":6,"buildVersion":"1.2"}'))).toEqual({ ramGb: 6, buildVersion: null });
    expect(clearedPin(null)).toBe('{"buildVersion":null}');
  });
});

describe('progress', () => {
  it.each([
    [40, 30, 40],
    [40, 55, 55],
    [40, 130, 100],
    [40, Number.NaN, 40],
    [40, '60', 40]
  ])('shown %d, event %s → %d', (shown, v, out) => expect(nextPercent(shown, v)).toBe(out));
  it.each([
    [0, null],
    [9.9, 0],
    [10, 10],
    [57, 50],
    [100, 100]
  ])('presence bucket of %d', (v, b) => expect(presenceBucket(v)).toBe(b));
});

describe('speed display', () => {
  const mib = { num: '1.0', unit: 'МБ/c' } as const;
  it.each([
    [950, ZERO_SPEED, { num: '950', unit: 'КБ/c' }],
    [950, mib, { num: '0.9', unit: 'МБ/c' }],
    [919, mib, { num: '919', unit: 'КБ/c' }],
    [1024, ZERO_SPEED, { num: '1.0', unit: 'МБ/c' }],
    [5120, ZERO_SPEED, { num: '5.0', unit: 'МБ/c' }],
    [-3, mib, { num: '0', unit: 'КБ/c' }],
    [undefined, ZERO_SPEED, { num: '0', unit: 'КБ/c' }]
  ])('%s KiB/s', (v, prev, out) => expect(speedDisplay(v, prev)).toEqual(out));
});

describe('time left', () => {
  it.each([
    [3599, '60м 00с'],
    [21_600, 'больше 6ч'],
    [7200, 'около 2ч'],
    [0, '—'],
    [Number.NaN, '—'],
    [45, '45с'],
    [62, '1м 00с'],
    [64, '1м 05с'],
    [610, '10м 00с'],
    [626, '10м 30с']
  ])('%d s → %s', (s, t) => expect(etaText(s)).toBe(t));
  it.each([
    [0, '0.0'],
    [-5, '0.0'],
    [15_728_640, '15.0'],
    [10_240 * 1_048_576, '10240']
  ])('%d bytes → %s MiB', (b, t) => expect(mibText(b)).toBe(t));
});

describe('error banner', () => {
  it.each([
    ['Скачивание: SHA256 mismatch for mods/create-0.5.jar', 'Файл скачался повреждённым: mods/create-0.5.jar', true],
    ['checksum failed', 'Файл скачался повреждённым', true],
    ['Connection reset while fetching config/a.json', 'Не удалось скачать файл: config/a.json', true],
    ['Permission denied (os error 13)', 'Нет доступа к папке сборки', true],
    ['No space left on device (os error 28)', 'На диске не хватило места', true],
    ['Что-то пошло не так', 'Что-то пошло не так', false]
  ])('%s', (error, title, line) => {
    const b = bannerText(error);
    expect(b.title).toBe(title);
    expect(b.line).toBe(line ? error : null);
  });
});

describe('stall watch', () => {
  const ev = (bytes: number) => ({ stage: 'mods', downloadedBytes: bytes, doneFiles: 3, totalFiles: 9, totalBytes: 100, stageSec: 130.4 });
  it('reports once per visit after two minutes without movement', () => {
    const w = new StallWatch();
    expect(w.feed(ev(10), 0)).toBeNull();
    expect(w.feed(ev(10), 119_999)).toBeNull();
    expect(w.feed(ev(10), 120_400)).toBe(120);
    expect(w.feed(ev(10), 300_000)).toBeNull();
    expect(w.feed(ev(20), 310_000)).toBeNull();
    expect(w.feed(ev(20), 500_000)).toBeNull();
  });
  it('message', () => {
    expect(stallMessage(120, ev(10))).toBe('120 с без движения; файлов 3/9, байт 10/100, стадия идёт 130 с');
  });
});

describe('addresses', () => {
  it('sign-in keeps the way back to the card', () => {
    expect(signInAddress('my pack')).toBe('/?from=%2Fcard%2Fmy%20pack');
  });
  it('no-connection carries from, slug, code and message in this order', () => {
    expect(noConnectionAddress('a b', 'network: down')).toBe(
      '/error/no-connection?from=%2Fcard%2Fa%2520b&slug=a+b&errorCode=NET_UNREACHABLE&errorMessage=network%3A+down'
    );
  });
});
