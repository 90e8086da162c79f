// What the player reads when the launcher cannot keep its files: a folder that cannot be
// written, or a sign-in or setting whose saving failed at that moment.

import type { DataDirRefusal } from '../native/types';

/** The native mark of a sign-in that failed on the player's own disk, not on the way to the server. */
export const WRITE_FAILED_MARKER = 'WRITE_FAILED: ';

/** The text after the mark when the failure was the player's disk; null for any other failure. */
export function writeFailure(text: string): string | null {
  return text.startsWith(WRITE_FAILED_MARKER) ? text.slice(WRITE_FAILED_MARKER.length).trim() : null;
}

export interface StorageNotice {
  /** What could not be kept. */
  title: string;
  /** The folder or file and the system's reason, as the native side said it. */
  detail: string;
  /** What it means for the player and what to do. */
  advice: string;
}

/** Why the launcher's folder cannot be written, as the native check found it. */
export type WriteCause = 'readOnly' | 'noSpace' | 'denied' | 'other';

const CAUSES: readonly WriteCause[] = ['readOnly', 'noSpace', 'denied', 'other'];

export function writeCauseOf(v: unknown): WriteCause | null {
  return CAUSES.includes(v as WriteCause) ? (v as WriteCause) : null;
}

// One piece of advice per cause; only a cause not known asks for both remedies.
const ADVICE: Record<WriteCause, string> = {
  readOnly: 'Диск с этой папкой подключён только для чтения — подключи его с правом записи.',
  noSpace: 'Освободи место на диске.',
  denied: 'Проверь, что папка доступна для записи.',
  other: 'Проверь, что папка доступна для записи.'
};

export function writeAdvice(cause: WriteCause | null): string {
  return cause ? ADVICE[cause] : 'Освободи место на диске или проверь, что папка доступна для записи.';
}

/** A folder of the launcher that cannot be written (read-only, full, not the player's). */
export function folderNotice(r: DataDirRefusal): StorageNotice {
  return {
    title: 'Лаунчер не может записывать в свою папку',
    detail: `${r.folder}: ${r.error}`,
    advice: `Вход, настройки и файлы сборок не сохранятся. ${writeAdvice(writeCauseOf(r.cause))}`
  };
}

/** The sign-in could not be kept: «Запомнить меня» will not hold across a restart. */
export function sessionNotice(error: string, cause: WriteCause | null = null): StorageNotice {
  return {
    title: 'Вход не сохранён',
    detail: error,
    advice: `Сейчас всё работает, но после перезапуска лаунчера придётся войти заново. ${writeAdvice(cause)}`
  };
}

/** A setting whose native store refused it; `what` names the setting. */
export function settingNotice(what: string, error: string, cause: WriteCause | null = null): StorageNotice {
  return {
    title: `Настройка не сохранена: ${what}`,
    detail: error,
    advice: writeAdvice(cause)
  };
}
