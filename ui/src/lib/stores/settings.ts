// The launcher-wide settings record kept in local storage.

import { readKey } from './storage';

export const SETTINGS_KEY = 'cv.launcher.settings';

export interface LauncherSettings {
  debug: boolean;
  discordRpc: boolean;
  minimizeToTray: boolean;
  startWithSystem: boolean;
  autoUpdate: boolean;
  forgeSplashOff: boolean;
  language: string;
}

export const DEFAULT_SETTINGS: LauncherSettings = {
  debug: false,
  discordRpc: true,
  minimizeToTray: true,
  startWithSystem: false,
  autoUpdate: true,
  forgeSplashOff: false,
  language: 'ru'
};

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

/** What the start-up reads of the record: three flags, each on unless exactly false. */
export interface StartupFlags {
  /** False when the stored text is not JSON: then nothing is told to the native side. */
  valid: boolean;
  autoUpdate: boolean;
  minimizeToTray: boolean;
  discordRpc: boolean;
}

export function startupFlags(raw: string | null): StartupFlags {
  if (raw === null) return { valid: true, autoUpdate: true, minimizeToTray: true, discordRpc: true };
  let rec: unknown;
  try {
    rec = JSON.parse(raw);
  } catch {
    return { valid: false, autoUpdate: true, minimizeToTray: true, discordRpc: true };
  }
  const r = rec && typeof rec === 'object' ? (rec as Record<string, unknown>) : {};
  return {
    valid: true,
    autoUpdate: r.autoUpdate !== false,
    minimizeToTray: r.minimizeToTray !== false,
    discordRpc: r.discordRpc !== false
  };
}
