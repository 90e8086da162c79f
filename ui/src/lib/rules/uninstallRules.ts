// The uninstaller's texts and pure rules: the options built from the scan, reasons, head and
// foot of each step, sizes, dates, ages and the log lines.

import type { UninstallLogEntry } from '../native/types';

export interface ScanItem {
  key: string;
  sizeBytes: number;
  paths: string[];
  exists: boolean;
}

export interface Scan {
  version: string;
  installRoot: string | null;
  installedAtMs: number | null;
  buildsCount: number;
  urlHandlerRegistered: boolean;
  relocated: boolean;
  items: ScanItem[];
  /** Where the uninstall log is written (the temporary folder's "corvesta-uninstall.log"). */
  logPath: string;
}

export interface Option {
  key: string;
  name: string;
  note: string;
  sub: string;
  sizeBytes: number;
  exists: boolean;
  required: boolean;
  selected: boolean;
  warn: boolean;
  keepBadge: boolean;
}

export type Step = 1 | 2 | 3 | 4 | 5 | 6;

interface Description {
  name: string;
  note: string;
  /** Under the size: a fixed word, or 'path' for the item's first path. */
  sub: 'обязательно' | 'registry' | 'path';
  required?: boolean;
  selected?: boolean;
  warn?: boolean;
  keepBadge?: boolean;
}

const DESCRIPTIONS: Record<string, Description> = {
  launcher: {
    name: 'Corvesta Launcher',
    note: '// программа и папка, куда она установлена',
    sub: 'обязательно',
    required: true,
    selected: true
  },
  cache: { name: 'Кэш модпак-сборок', note: '// CAS-блобы и JRE · при возвращении скачается заново', sub: 'path', warn: true },
  instances: { name: 'Сборки и локальные сохранения', note: '// одиночные миры, настройки графики, скриншоты', sub: 'path' },
  auth: { name: 'Авторизация Corvesta ID', note: '// токены входа · аккаунт на сервере не трогается', sub: 'path', keepBadge: true },
  urlhandler: {
    name: 'URL handler corvesta://',
    note: '// клик по corvesta:// в браузере открывает лаунчер',
    sub: 'registry',
    selected: true
  },
  logs: { name: 'Логи и краш-репорты', note: '// для отчётов в поддержку обычно не нужны', sub: 'path', selected: true }
};

export const REASONS: readonly { code: string; label: string }[] = [
  { code: 'lag', label: 'Лагает / fps низкий' },
  { code: 'few_packs', label: 'Сборок не хватает' },
  { code: 'other_server', label: 'Нашёл другой сервер' },
  { code: 'ban_conflict', label: 'Бан / конфликт в чате' },
  { code: 'hard_to_start', label: 'Сложно начать играть' },
  { code: 'expensive', label: 'Дорого / донат' },
  { code: 'disk_space', label: 'Освобождаю место на диске' },
  { code: 'temporary', label: 'Просто на время' }
];

export const STEP_DOTS = ['1. Подтвержд.', '2. Опции', '3. Причина', '4. Удаление', '5. Готово'] as const;

export const HEADS: Record<Step, { line: string; title: string; sub: string }> = {
  1: {
    line: 'Шаг 1 из 5 · Подтверждение',
    title: 'Удалить Corvesta Launcher?',
    sub: 'Лаунчер и выбранные данные будут удалены с этого ПК.'
  },
  2: {
    line: 'Шаг 2 из 5 · Что удалить',
    title: 'Выбери что стереть, а что оставить',
    sub: 'Кэш сборок и сохранения можно оставить — пригодится при возвращении.'
  },
  3: {
    line: 'Шаг 3 из 5 · Причина (опц.)',
    title: 'Почему уходишь?',
    sub: 'Анонимно. Помогает понять, что чинить в первую очередь.'
  },
  4: {
    line: 'Шаг 4 из 5 · Удаление…',
    title: 'Удаляем Corvesta Launcher…',
    sub: 'Не закрывайте окно. Это займёт меньше минуты.'
  },
  5: {
    line: 'Шаг 5 из 5 · Завершено',
    title: 'Удалено. Скучаем.',
    sub: 'Аккаунт и прогресс остались на сервере — лаунчер можно скачать снова в любой момент.'
  },
  6: {
    line: 'Ошибка удаления',
    title: 'Не удалось завершить',
    sub: 'Лаунчер запущен или файл занят другим процессом.'
  }
};

/** The state of a step dot (1-5) in a step. */
export function dotState(dot: number, step: Step): 'done' | 'current' | '' {
  if (step === 6) return dot <= 3 ? 'done' : dot === 4 ? 'current' : '';
  if (dot < step) return 'done';
  return dot === step ? 'current' : '';
}

export function stepIndicator(step: Step): string {
  return step === 6 ? 'Ошибка удаления' : `Шаг ${Math.min(step, 5)} из 5`;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '—';
  if (bytes >= GIB || Math.round(bytes / MIB) >= 1024) return `${(bytes / GIB).toFixed(1).replace('.', ',')} ГБ`;
  if (bytes >= MIB || Math.round(bytes / KIB) >= 1024) return `${Math.max(1, Math.round(bytes / MIB))} МБ`;
  return `${Math.max(1, Math.round(bytes / KIB))} КБ`;
}

const MONTHS = ['янв', 'фев', 'мар', 'апр', 'мая', 'июн', 'июл', 'авг', 'сен', 'окт', 'ноя', 'дек'];

export function formatDate(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !(ms > 0)) return '—';
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export function formatAge(startMs: number | null | undefined, nowMs: number): string {
  if (startMs === null || startMs === undefined || !(startMs > 0) || !(startMs < nowMs)) return '—';
  const days = Math.floor((nowMs - startMs) / 86_400_000);
  if (days < 31) return `${Math.max(1, days)} дн`;
  const months = Math.floor(days / 30.44);
  if (months < 12) return `${months} мес`;
  const years = Math.floor(months / 12);
  const rest = months % 12;
  return rest === 0 ? `${years} г` : `${years} г ${rest} мес`;
}

const APPDATA_PATH = /^[a-z]:\\users\\[^\\]+\\appdata\\(local|roaming)\\(.*)$/i;

export function shortenPath(path: string): string {
  const m = APPDATA_PATH.exec(path);
  if (!m) return path;
  const base = m[1]!.toLowerCase() === 'local' ? '%LOCALAPPDATA%' : '%APPDATA%';
  return `${base}\\${m[2]}`;
}

/** The shown options, in the scan's order. */
export function buildOptions(scan: Scan): Option[] {
  const out: Option[] = [];
  for (const item of scan.items) {
    const d = DESCRIPTIONS[item.key];
    if (!d) continue;
    if (item.key === 'urlhandler' && !item.exists) continue;
    const sub = d.sub === 'path' ? shortenPath(item.paths[0] ?? '') : d.sub;
    out.push({
      key: item.key,
      name: d.name,
      note: d.note,
      sub,
      sizeBytes: item.sizeBytes,
      exists: item.exists,
      required: d.required ?? false,
      selected: d.selected ?? false,
      warn: d.warn ?? false,
      keepBadge: d.keepBadge ?? false
    });
  }
  return out;
}

export function selectedBytes(options: readonly Option[]): number {
  return options.filter((o) => o.selected).reduce((s, o) => s + o.sizeBytes, 0);
}

export function keptBytes(options: readonly Option[]): number {
  return options.filter((o) => !o.selected).reduce((s, o) => s + o.sizeBytes, 0);
}

/** The keys a run deletes: the chosen ones and always the launcher itself. */
export function runKeys(options: readonly Option[]): string[] {
  const keys = options.filter((o) => o.selected).map((o) => o.key);
  if (!keys.includes('launcher')) keys.push('launcher');
  return keys;
}

/** The comment as sent: trimmed, null when nothing is left. */
export function commentToSend(comment: string): string | null {
  const t = comment.trim();
  return t === '' ? null : t;
}

export function remainingText(shownAtMs: number, nowMs: number, filesDone: number, filesTotal: number): string {
  if (filesDone < 10 || !(filesTotal > filesDone)) return 'считаем…';
  const sec = Math.ceil(((nowMs - shownAtMs) / 1000 / filesDone) * (filesTotal - filesDone));
  return `осталось ≈ ${sec} сек`;
}

export function logLine(entry: UninstallLogEntry): { tag: string; cls: string; text: string } {
  if (entry.msg.startsWith('[KEEP] ')) return { tag: 'KEEP', cls: 'warn', text: entry.msg.slice(7) };
  return { tag: entry.level.toUpperCase(), cls: entry.level, text: entry.msg };
}

const LOG_LIMIT = 200;

export function appendLog(log: readonly UninstallLogEntry[], entry: UninstallLogEntry): UninstallLogEntry[] {
  const next = [...log, entry];
  return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}

/** The uninstall log as the failure screen names it: the scan's path, else the default temporary folder's. */
export function uninstallLogPath(scan: Scan | null | undefined): string {
  return scan?.logPath || '/tmp/corvesta-uninstall.log';
}

export function failureTitle(code: string | null | undefined): string {
  if (code === 'CANCELLED') return 'Удаление прервано';
  if (code === 'FILE_LOCKED') return 'Не удалось удалить';
  return 'Не удалось запустить удаление';
}

export function blockerText(blockers: readonly { name: string; pid: number }[]): {
  title: string;
  first: { name: string; pid: number } | null;
  more: number;
} {
  if (blockers.length === 0) return { title: 'Какая-то программа держит файлы', first: null, more: 0 };
  return { title: 'Лаунчер запущен и держит файлы', first: blockers[0]!, more: blockers.length - 1 };
}

/** The user's shown name: the username, else the login, else none. */
export function userName(user: { username?: string; login?: string } | null | undefined): string | null {
  if (user?.username) return user.username;
  if (user?.login) return user.login;
  return null;
}

/** A scan answer read defensively: anything missing counts as empty. */
export function readScan(v: unknown): Scan {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const items = Array.isArray(o.items) ? o.items : [];
  return {
    version: typeof o.version === 'string' ? o.version : '',
    installRoot: typeof o.installRoot === 'string' ? o.installRoot : null,
    installedAtMs: typeof o.installedAtMs === 'number' ? o.installedAtMs : null,
    buildsCount: typeof o.buildsCount === 'number' ? o.buildsCount : 0,
    urlHandlerRegistered: o.urlHandlerRegistered === true,
    relocated: o.relocated === true,
    logPath: typeof o.logPath === 'string' ? o.logPath : '',
    items: items.map((raw) => {
      const i = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      return {
        key: typeof i.key === 'string' ? i.key : '',
        sizeBytes: typeof i.sizeBytes === 'number' ? i.sizeBytes : 0,
        paths: Array.isArray(i.paths) ? i.paths.filter((p): p is string => typeof p === 'string') : [],
        exists: i.exists === true
      };
    })
  };
}
