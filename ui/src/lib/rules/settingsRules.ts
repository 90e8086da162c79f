// Pure rules of the launcher settings: the record and its defaults, what the start-up reads of
// it, and the settings screen's dirty check, descriptions and update texts.

import type { EarlyWindowMode, UpdateProgress } from '../native/types';
import { updatePercent } from './updateRules';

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

export function isDirty(current: LauncherSettings, saved: LauncherSettings): boolean {
  return JSON.stringify(current) !== JSON.stringify(saved);
}

/** Bytes as mebibytes with one decimal and a decimal comma: 12.34 MiB reads "12,3 МБ". */
export function mbText(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1).replace('.', ',')} МБ`;
}

/**
 * The tray row's line: what the window's close button does with the row on. Without a tray icon
 * (`trayPresent` false) the close minimises the window where the desktop can, else ends the
 * launcher; until known, and where a tray is, the close hides the window to it.
 */
export function trayDescription(trayPresent: boolean | null): string {
  if (trayPresent === false) return 'Значка в трее здесь нет: крестик свернёт окно, а если свернуть его нельзя — закроет лаунчер.';
  return 'Крестик прячет окно, а не закрывает лаунчер — так он продолжает продлевать ключ входа на сервер и приносить обновления.';
}

export function splashDescription(mode: EarlyWindowMode | null, on: boolean): string {
  if (mode === 'trial' && on) return 'Выключена на пробу после вылета драйвера — следующий запуск покажет, помогло ли';
  if (mode === 'kept' && on) return 'Выключена после вылета драйвера на ней. Обновил драйвер — можно вернуть';
  if (mode === 'failed' && !on) return 'Выключали после вылета драйвера — не помогло, заставку вернули';
  return 'Окно с полосой загрузки до окна игры. Выключи, если игра вылетает сразу после запуска';
}

/** The line under the install progress bar. */
export function progressLine(progress: UpdateProgress | null | undefined): string {
  if (!progress) return 'Готовим загрузку…';
  const percent = updatePercent(progress);
  let line = mbText(progress.downloaded);
  if (progress.total) line += ` из ${mbText(progress.total)}`;
  if (percent !== null) line += ` · ${percent}%`;
  return line;
}

/** The note beside the install button while the update downloads in the background. */
export function downloadingNote(progress: UpdateProgress | null | undefined): string {
  const percent = updatePercent(progress);
  return `Качаем в фоне${percent === null ? '…' : ` · ${percent}%`} — можно продолжать пользоваться лаунчером.`;
}
