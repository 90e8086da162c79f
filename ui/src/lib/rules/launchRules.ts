// Pure rules of the download-and-launch screen: reading the per-build record's text,
// the stage rail, the shown percent, speed and time left, the error banner's
// title, the stall watch and the addresses the screen moves to.

import type { ProgressEvent } from '../native/types';

export type StageKey = 'manifest' | 'mods' | 'verify' | 'jre' | 'launch';

export interface StageInfo {
  key: StageKey;
  rail: string;
  title: string;
  subtitle: string;
}

export const STAGES: StageInfo[] = [
  { key: 'manifest', rail: 'Манифест', title: 'Сервер', subtitle: 'узнаём состав сборки' },
  { key: 'mods', rail: 'Файлы', title: 'Файлы', subtitle: 'качаем' },
  { key: 'verify', rail: 'Проверка', title: 'Раскладка', subtitle: 'собираем клиент' },
  { key: 'jre', rail: 'Java', title: 'Java', subtitle: 'распаковываем' },
  { key: 'launch', rail: 'Запуск', title: 'Запуск', subtitle: 'поднимаем игру' }
];

/** The stage a started game is at: the rail's last. */
export const FINAL_STAGE = 'launch';

export function stageInfo(key: string): StageInfo {
  return STAGES.find((s) => s.key === key) ?? (STAGES[0] as StageInfo);
}

export function stageIndex(key: string): number {
  const i = STAGES.findIndex((s) => s.key === key);
  return i < 0 ? 0 : i;
}

// --- stored records -----------------------------------------------------------

export interface LaunchSettings {
  fullscreen: boolean | null;
  autoJoin: boolean;
  java: 'bundled' | 'system';
  javaPath: string | null;
  buildVersion: string | null;
  ramGb: unknown;
}

const DEFAULT_LAUNCH: LaunchSettings = { fullscreen: null, autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null, ramGb: undefined };

function record(raw: string | null): Record<string, unknown> | null {
  if (raw === null) return null;
  try {
    const v: unknown = JSON.parse(raw);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function parseLaunchSettings(raw: string | null): LaunchSettings {
  const r = record(raw);
  if (!r) return { ...DEFAULT_LAUNCH };
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    fullscreen: typeof r.fullscreen === 'boolean' && r.fullscreenChoiceMade === true ? r.fullscreen : null,
    autoJoin: r.autoJoin === true,
    java: r.java === 'system' ? 'system' : 'bundled',
    javaPath: text(r.javaPath),
    buildVersion: text(r.buildVersion),
    ramGb: r.ramGb
  };
}

/** Drops a pinned build version, keeping every other member. */
export function clearedPin(raw: string | null): string {
  const r = record(raw) ?? {};
  return JSON.stringify({ ...r, buildVersion: null });
}

// --- progress -------------------------------------------------------------------

/** The shown percent never goes back and never passes 100. */
export function nextPercent(shown: number, v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return shown;
  return Math.max(shown, Math.min(v, 100));
}

export function presenceBucket(percent: unknown): number | null {
  if (typeof percent !== 'number' || !Number.isFinite(percent) || percent <= 0) return null;
  return Math.floor(percent / 10) * 10;
}

export interface Speed {
  num: string;
  unit: 'КБ/c' | 'МБ/c';
}

export const ZERO_SPEED: Speed = { num: '0', unit: 'КБ/c' };

/** KiB/s as shown: MiB/s from 1024, or from 920 while MiB/s is already shown. */
export function speedDisplay(kbps: unknown, previous: Speed): Speed {
  const v = typeof kbps === 'number' && Number.isFinite(kbps) && kbps > 0 ? kbps : 0;
  const mib = v >= 1024 || (previous.unit === 'МБ/c' && v >= 920);
  return mib ? { num: (v / 1024).toFixed(1), unit: 'МБ/c' } : { num: String(Math.round(v)), unit: 'КБ/c' };
}

export function etaText(etaSec: unknown): string {
  if (typeof etaSec !== 'number' || !Number.isFinite(etaSec) || etaSec <= 0) return '—';
  if (etaSec >= 3600) {
    const h = Math.floor(etaSec / 3600);
    return h >= 6 ? 'больше 6ч' : `около ${h}ч`;
  }
  let s = etaSec;
  if (s >= 600) s = Math.round(s / 30) * 30;
  else if (s >= 60) s = Math.round(s / 5) * 5;
  else s = Math.round(s);
  if (s >= 60) return `${Math.floor(s / 60)}м ${String(s % 60).padStart(2, '0')}с`;
  return `${s}с`;
}

export function mibText(bytes: unknown): string {
  const b = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const mib = b / 1_048_576;
  return mib >= 10_240 ? String(Math.round(mib)) : mib.toFixed(1);
}

// --- the error banner -----------------------------------------------------------

export interface BannerText {
  title: string;
  line: string | null;
}

const FILE_EXT = /\.(jar|zip|json|png|dat|txt|blob)$/;

function fileNameIn(text: string): string | null {
  for (const run of text.match(/[A-Za-z0-9_./-]+/g) ?? []) if (FILE_EXT.test(run)) return run;
  return null;
}

export function bannerText(error: string): BannerText {
  const lower = error.toLowerCase();
  const has = (...words: string[]) => words.some((w) => lower.includes(w));
  const file = fileNameIn(error);
  const withFile = (title: string) => (file ? `${title}: ${file}` : title);
  if (has('sha256', 'checksum', 'mismatch')) return { title: withFile('Файл скачался повреждённым'), line: error };
  if (has('network', 'connection', 'timeout', 'dns', 'tls', 'обрыв', 'скачивание', 'хранилищ'))
    return { title: withFile('Не удалось скачать файл'), line: error };
  if (has('permission', 'access denied', 'os error 5', 'отказано')) return { title: 'Нет доступа к папке сборки', line: error };
  if (has('space', 'no space left', 'места')) return { title: 'На диске не хватило места', line: error };
  return { title: error, line: null };
}

// --- stall watch ------------------------------------------------------------------

const STALL_MS = 120_000;

export class StallWatch {
  private key: string | null = null;
  private since = 0;
  private reported = false;

  /** Answers the whole seconds without movement the first time progress has stood still for two minutes. */
  feed(e: ProgressEvent, now: number): number | null {
    const key = [e.stage, e.downloadedBytes ?? 0, e.doneFiles ?? 0].join('|');
    if (key !== this.key) {
      this.key = key;
      this.since = now;
      return null;
    }
    if (this.reported || now - this.since < STALL_MS) return null;
    this.reported = true;
    return Math.round((now - this.since) / 1000);
  }
}

/** The progress line while a request is tried again: "не удалось подключиться — повтор 2 из 4…"; null when none is. */
export function retryNote(r: unknown): string | null {
  if (!r || typeof r !== 'object') return null;
  const { attempt, attempts, reason } = r as Record<string, unknown>;
  if (typeof attempt !== 'number' || typeof attempts !== 'number' || !(attempt > 1)) return null;
  const why = typeof reason === 'string' && reason.trim() !== '' ? `${reason.trim()} — ` : '';
  return `${why}повтор ${attempt} из ${attempts}…`;
}

export function stallMessage(seconds: number, e: ProgressEvent): string {
  return `${seconds} с без движения; файлов ${e.doneFiles ?? 0}/${e.totalFiles ?? 0}, байт ${e.downloadedBytes ?? 0}/${e.totalBytes ?? 0}, стадия идёт ${Math.round(e.stageSec ?? 0)} с`;
}

// --- addresses -----------------------------------------------------------------------

export function signInAddress(slug: string): string {
  return `/?from=${encodeURIComponent(`/card/${slug}`)}`;
}

export function cardAddress(slug: string): string {
  return `/card/${encodeURIComponent(slug)}`;
}

/** `failure`: how the launch's request failed, when the native side said so. */
export function noConnectionAddress(slug: string, message: string, failure: string | null = null): string {
  const q = new URLSearchParams();
  q.set('from', `/card/${encodeURIComponent(slug)}`);
  q.set('slug', slug);
  q.set('errorCode', 'NET_UNREACHABLE');
  q.set('errorMessage', message);
  if (failure) q.set('failure', failure);
  return `/error/no-connection?${q.toString()}`;
}

export function spawnFailedAddress(slug: string, message: string): string {
  const q = new URLSearchParams();
  q.set('slug', slug);
  q.set('code', 'SPAWN_FAILED');
  q.set('message', message);
  return `/error/crashed?${q.toString()}`;
}

export const REPORT_CODES: Record<string, string> = {
  authExpired: 'AUTH_EXPIRED',
  storageDenied: 'STORAGE_DENIED',
  buildUnavailable: 'BUILD_UNAVAILABLE',
  noConnection: 'NO_CONNECTION',
  spawnFailed: 'SPAWN_FAILED',
  banner: 'ERROR'
};
