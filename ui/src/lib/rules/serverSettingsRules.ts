// Pure rules of a server's settings screen: the per-build settings record with
// its defaults and migration, the pinned build version, the Java choice and
// the files-on-disk texts.

import type { Run } from './gameRunRules';
import type { JavaRuntime, ServerProfile } from '../native/types';

const MODPACK_PREFIX = 'cv.launcher.modpack.';

export function modpackKey(slug: string): string {
  return `${MODPACK_PREFIX}${slug}`;
}

export interface ModpackSettings {
  ramGb: number;
  fullscreen: boolean;
  autoJoin: boolean;
  java: 'bundled' | 'system';
  javaPath: string | null;
  buildVersion: string | null;
  fullscreenChoiceMade?: boolean;
  [other: string]: unknown;
}

export function defaultsFor(recommendedGb: number): ModpackSettings {
  return { ramGb: recommendedGb, fullscreen: false, autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null };
}

export interface LoadedRecord {
  record: ModpackSettings;
  /** True when an older record was brought up to date and must be written back at once. */
  migrated: boolean;
}

export function loadRecord(raw: string | null, recommendedGb: number): LoadedRecord {
  const defaults = defaultsFor(recommendedGb);
  if (raw === null) return { record: defaults, migrated: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { record: defaults, migrated: false };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { record: defaults, migrated: false };
  const record = { ...defaults, ...(parsed as Record<string, unknown>) };
  if (record.fullscreenChoiceMade !== true) {
    record.fullscreen = false;
    record.fullscreenChoiceMade = true;
    return { record, migrated: true };
  }
  return { record, migrated: false };
}

// --- build version ----------------------------------------------------------

export function versionLabels(profile: Pick<ServerProfile, 'availableBuilds'> | null): string[] {
  return (profile?.availableBuilds ?? []).map((b) => b.versionLabel).filter((l): l is string => typeof l === 'string' && l !== '');
}

export function showVersionBlock(profile: Pick<ServerProfile, 'availableBuilds'> | null, pin: string | null): boolean {
  return (profile?.availableBuilds?.length ?? 0) > 1 || (pin !== null && pin !== '');
}

/** No pin → the first label → … → the last → no pin; a pin no longer offered is cleared. */
export function nextVersion(pin: string | null, labels: readonly string[]): string | null {
  if (labels.length === 0) return pin;
  if (pin === null || pin === '') return labels[0] ?? null;
  const i = labels.indexOf(pin);
  if (i < 0) return null;
  return labels[i + 1] ?? null;
}

export function versionDisplay(profile: Pick<ServerProfile, 'availableBuilds'> | null, pin: string | null): { main: string; second: string } {
  const builds = profile?.availableBuilds ?? [];
  if (pin === null || pin === '') {
    const first = versionLabels(profile)[0];
    return { main: 'Как решит сервер', second: first ? `СЕЙЧАС ${first}` : 'АВТО' };
  }
  const build = builds.find((b) => b.versionLabel === pin);
  const second = !build ? 'БОЛЬШЕ НЕ ПУБЛИКУЕТСЯ' : build.status === 'PUBLISHED' ? 'КАК У ИГРОКА' : 'ТЕСТ';
  return { main: pin, second };
}

// --- Java ------------------------------------------------------------------

function exactJava(r: number | null | undefined): boolean {
  return typeof r === 'number' && r >= 1 && r <= 8;
}

export function javaFits(r: number | null | undefined, m: number): boolean {
  if (typeof r !== 'number' || r <= 0) return true;
  return exactJava(r) ? m === r : m >= r;
}

export function requirementText(r: number): string {
  return exactJava(r) ? `ровно ${r}` : `${r}+`;
}

export function mismatchText(r: number, m: number): string {
  return exactJava(r)
    ? `Эта Java — версия ${m}, а сборке нужна ровно ${r}: на более новой Java эта версия Minecraft не стартует.`
    : `Эта Java — версия ${m}, а сборке нужна ${r} или новее.`;
}

export interface JavaOption {
  key: string;
  name: string;
  detail: string;
  tag: string | null;
  tone: 'ok' | 'err' | null;
  disabled: boolean;
  runtime: JavaRuntime | null;
}

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function javaOptions(
  requirement: number | null,
  detected: readonly JavaRuntime[] | null,
  added: readonly JavaRuntime[],
  java: string,
  javaPath: string | null
): JavaOption[] {
  const out: JavaOption[] = [
    {
      key: 'bundled',
      name: 'Из лаунчера',
      detail: 'Своя JRE нужной версии — ставится автоматически и всегда подходит',
      tag: 'рекомендуется',
      tone: 'ok',
      disabled: false,
      runtime: null
    },
    {
      key: 'auto',
      name: 'Системная — любая подходящая',
      detail: 'Первая из PATH / JAVA_HOME, чья версия подходит сборке',
      tag: null,
      tone: null,
      disabled: false,
      runtime: null
    }
  ];
  const runtimes = [...(detected ?? []), ...added];
  for (const rt of runtimes) {
    if (out.some((o) => same(o.key, rt.path))) continue;
    const fits = requirement === null || javaFits(requirement, rt.major);
    out.push({
      key: rt.path,
      name: `Java ${rt.major} · ${rt.version ?? ''}${rt.vendor ? ` · ${rt.vendor}` : ''}`,
      detail: rt.path,
      tag: fits ? (rt.source ?? null) : `нужна ${requirementText(requirement)}`,
      tone: fits ? null : 'err',
      disabled: !fits,
      runtime: rt
    });
  }
  if (java === 'system' && javaPath && !runtimes.some((rt) => same(rt.path, javaPath))) {
    out.push({
      key: javaPath,
      name: 'Указанная вручную',
      detail: javaPath,
      tag: detected === null ? 'проверяем' : 'не найдена',
      tone: 'err',
      disabled: false,
      runtime: null
    });
  }
  return out;
}

export function selectedJavaKey(java: string, javaPath: string | null): string {
  if (java === 'bundled') return 'bundled';
  return javaPath || 'auto';
}

export function findOption(options: readonly JavaOption[], key: string): JavaOption | undefined {
  return options.find((o) => same(o.key, key));
}

/** The record change of choosing an option; null for a disabled one. */
export function chooseJava(option: JavaOption): Pick<ModpackSettings, 'java' | 'javaPath'> | null {
  if (option.disabled) return null;
  if (same(option.key, 'bundled')) return { java: 'bundled', javaPath: null };
  if (same(option.key, 'auto')) return { java: 'system', javaPath: null };
  if (option.runtime) return { java: 'system', javaPath: option.runtime.path };
  return { java: 'system', javaPath: option.key };
}

// --- files on disk and the side card ------------------------------------------

const GIB = 1_073_741_824;
const MIB = 1_048_576;

export function diskSizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !(bytes > 0)) return '0 МБ';
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(2)} ГБ`;
  return `${Math.round(bytes / MIB)} МБ`;
}

export function meter(value: number | null | undefined, max: number | null | undefined): number {
  if (typeof max !== 'number' || max <= 0 || typeof value !== 'number') return 0;
  return Math.min(100, Math.round((value / max) * 100));
}

export interface SidePlay {
  label: string;
  sub: string;
  kind: 'here' | 'other' | 'notBuilt' | 'play';
  disabled: boolean;
}

export function sidePlay(profile: Pick<ServerProfile, 'id' | 'hasBuild'>, run: Pick<Run, 'slug'> | null): SidePlay {
  if (run && run.slug === profile.id) return { label: 'В игре', sub: 'открыть лог клиента', kind: 'here', disabled: false };
  if (run) return { label: `Запущена ${run.slug} `, sub: 'один клиент за раз', kind: 'other', disabled: false };
  if (profile.hasBuild === false) return { label: 'Сборка готовится', sub: 'клиент скоро появится', kind: 'notBuilt', disabled: true };
  return { label: 'Играть', sub: 'проверим файлы и запустим', kind: 'play', disabled: false };
}
