// The launcher-wide and per-build settings records as local storage holds them.

import { readKey, writeKey } from './storage';
import { DEFAULT_SETTINGS, SETTINGS_KEY, type LauncherSettings } from '../rules/settingsRules';
import { clearedPin, parseLaunchSettings, type LaunchSettings } from '../rules/launchRules';
import { modpackKey } from '../rules/serverSettingsRules';

/** The stored record with every missing member at its default; unreadable text gives the defaults. */
export function loadSettings(): LauncherSettings {
  const raw = readKey(SETTINGS_KEY);
  if (raw === null) return { ...DEFAULT_SETTINGS };
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { ...DEFAULT_SETTINGS };
    return { ...DEFAULT_SETTINGS, ...(parsed as Partial<LauncherSettings>) };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export function readDebugMode(): boolean {
  return loadSettings().debug === true;
}

export function readLaunchSettings(slug: string): LaunchSettings {
  return parseLaunchSettings(readKey(modpackKey(slug)));
}

/** Drops the build's pinned version, keeping every other member of its record. */
export function clearPin(slug: string): void {
  const key = modpackKey(slug);
  writeKey(key, clearedPin(readKey(key)));
}
