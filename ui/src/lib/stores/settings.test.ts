import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, loadSettings, startupFlags } from './settings';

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

describe('loadSettings', () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ['missing', null, DEFAULT_SETTINGS],
    ['unreadable', '[1,2', DEFAULT_SETTINGS],
    ['not an object', '[1,2]', DEFAULT_SETTINGS],
    ['partial', '{"debug":true}', { ...DEFAULT_SETTINGS, debug: true }]
  ])('%s', (_, raw, settings) => {
    if (raw !== null) localStorage.setItem('cv.launcher.settings', raw);
    expect(loadSettings()).toEqual(settings);
  });
});
