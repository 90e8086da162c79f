// Pure rules of the launcher settings screen: dirty check, descriptions and
// the update box's size and progress texts.

import type { EarlyWindowMode, UpdateProgress } from '../native/types';
import { updatePercent } from '../stores/update.svelte';
import type { LauncherSettings } from '../stores/settings';

export function isDirty(current: LauncherSettings, saved: LauncherSettings): boolean {
  return JSON.stringify(current) !== JSON.stringify(saved);
}

/** Bytes as mebibytes with one decimal and a decimal comma: 12.34 MiB reads "12,3 МБ". */
export function mbText(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1).replace('.', ',')} МБ`;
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
