import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, downloadingNote, isDirty, mbText, progressLine, splashDescription, startupFlags, trayDescription } from './settingsRules';

describe('launcher settings rules', () => {
  it('is dirty only when the records differ', () => {
    expect(isDirty({ ...DEFAULT_SETTINGS }, { ...DEFAULT_SETTINGS })).toBe(false);
    expect(isDirty({ ...DEFAULT_SETTINGS, debug: true }, { ...DEFAULT_SETTINGS })).toBe(true);
  });
  it.each([
    [12.34 * 1_048_576, '12,3 МБ'],
    [5_242_880, '5,0 МБ'],
    [0, '0,0 МБ']
  ])('%d bytes → %s', (b, t) => expect(mbText(b)).toBe(t));
  it.each([
    [{ downloaded: 5_242_880, total: 10_485_760 }, '5,0 МБ из 10,0 МБ · 50%'],
    [{ downloaded: 5_242_880, total: null }, '5,0 МБ'],
    [null, 'Готовим загрузку…']
  ])('progress %j', (p, line) => expect(progressLine(p)).toBe(line));
  it('background download note', () => {
    expect(downloadingNote(null)).toBe('Качаем в фоне… — можно продолжать пользоваться лаунчером.');
    expect(downloadingNote({ downloaded: 1, total: 4 })).toBe('Качаем в фоне · 25% — можно продолжать пользоваться лаунчером.');
  });
  it.each([
    ['trial', true, 'Выключена на пробу после вылета драйвера — следующий запуск покажет, помогло ли'],
    ['kept', true, 'Выключена после вылета драйвера на ней. Обновил драйвер — можно вернуть'],
    ['failed', false, 'Выключали после вылета драйвера — не помогло, заставку вернули'],
    ['trial', false, 'Окно с полосой загрузки до окна игры. Выключи, если игра вылетает сразу после запуска'],
    [null, true, 'Окно с полосой загрузки до окна игры. Выключи, если игра вылетает сразу после запуска']
  ] as const)('splash description %s/%s', (mode, on, text) => expect(splashDescription(mode, on)).toBe(text));
});

describe('startupFlags', () => {
  it.each([
    ['no record', null, { valid: true, autoUpdate: true, minimizeToTray: true, discordRpc: true }],
    ['not JSON', '{nope', { valid: false, autoUpdate: true, minimizeToTray: true, discordRpc: true }],
    ['all off', '{"autoUpdate":false,"minimizeToTray":false,"discordRpc":false}', { valid: true, autoUpdate: false, minimizeToTray: false, discordRpc: false }],
    [
      'only exactly false turns off',
      '{"autoUpdate":0,"minimizeToTray":"false","discordRpc":null}',
      { valid: true, autoUpdate: true, minimizeToTray: true, discordRpc: true }
    ],
    ['missing members', '{"debug":true}', { valid: true, autoUpdate: true, minimizeToTray: true, discordRpc: true }]
  ])('%s', (_, raw, flags) => {
    expect(startupFlags(raw)).toEqual(flags);
  });
});

describe('the tray row says what the close button does here', () => {
  it.each([
    [true, 'Крестик прячет окно'],
    [null, 'Крестик прячет окно'],
    [false, 'закроет лаунчер']
  ] as const)('tray present: %s', (present, says) => {
    expect(trayDescription(present)).toContain(says);
    expect(trayDescription(present).includes('прячет окно')).toBe(present !== false);
  });
});
