import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS } from '../rules/settingsRules';
import { loadSettings } from './settings';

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
