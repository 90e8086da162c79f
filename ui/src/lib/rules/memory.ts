// How much memory (maximum heap, MiB) a build is launched with, and what the
// player is told about a choice. The native side caps again on its own; these
// rules only decide what is asked for.

import type { RamBudget, ServerProfile } from '../native/types';

const FLOOR_MB = 1024;
export const STEP_MB = 256;
const UNKNOWN_CEILING_MB = 32768;
const CAPPED_MARGIN_MB = 128;
const LARGE_HEAP_MB = 32768;
const PLENTY_MB = 16384;

export type Budget = RamBudget | null | undefined;

export type WarningKind = 'machine-too-small' | 'capped' | 'raised-to-min' | 'below-recommended' | 'tight' | 'uncompressed' | 'plenty';

export interface RamWarning {
  kind: WarningKind;
  level: 'warn' | 'info';
  title: string;
  text: string;
}

export interface RamPreset {
  mb: number;
  label: string;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The budget when the native answer says anything about the machine, else null. */
export function knownBudget(budget: Budget): RamBudget | null {
  return budget && finite(budget.totalMb) && budget.totalMb > 0 ? budget : null;
}

/** A present, non-zero amount; anything else counts as absent. */
function amount(v: number | null | undefined): number | null {
  return finite(v) && v !== 0 ? v : null;
}

export function systemReserveMb(totalMb: number | null | undefined): number {
  const total = finite(totalMb) ? totalMb : 0;
  return Math.min(6144, Math.max(3584, total * 0.4));
}

export function heapCeilingMb(budget: Budget): number {
  const b = knownBudget(budget);
  const c = b && finite(b.maxHeapMb) && b.maxHeapMb >= FLOOR_MB ? b.maxHeapMb : UNKNOWN_CEILING_MB;
  return Math.max(FLOOR_MB, Math.floor(c / STEP_MB) * STEP_MB);
}

export function clampRamMb(requestMb: number | null | undefined, budget: Budget): number {
  let r = finite(requestMb) ? requestMb : 0;
  r = Math.round(r / STEP_MB) * STEP_MB;
  return Math.min(heapCeilingMb(budget), Math.max(FLOOR_MB, r));
}

export function formatRamGb(mb: number): string {
  const g = Math.round((mb / 1024) * 100) / 100;
  return `${String(g).replace('.', ',')} ГБ`;
}

export function comfortableMaxMb(budget: Budget): number | null {
  const b = knownBudget(budget);
  return b ? b.totalMb - systemReserveMb(b.totalMb) : null;
}

export function ramTicksGb(scaleMb: number): number[] {
  const n = Math.max(1, Math.round(scaleMb / 1024));
  const step = [1, 2, 4, 8, 16, 32, 64].find((s) => n / s <= 4) ?? 128;
  const marks: number[] = [];
  for (let v = step; v <= n; v += step) marks.push(v);
  return marks;
}

export function launchRamMb(ramGb: unknown, recommendedGb: number | null | undefined, minMb: number | null | undefined): number {
  const g = finite(ramGb) && ramGb > 0 ? ramGb : recommendedGb;
  const mb = finite(g) ? Math.round((g * 1024) / STEP_MB) * STEP_MB : 0;
  return Math.max(mb, finite(minMb) ? minMb : 0, FLOOR_MB);
}

export function ramWarnings(requestMb: number | null | undefined, budget: Budget, recommendedMb?: number | null, minMb?: number | null): RamWarning[] {
  const b = knownBudget(budget);
  const min = amount(minMb);
  const recommended = amount(recommendedMb);
  const request = finite(requestMb) ? requestMb : 0;
  const max = heapCeilingMb(b);
  const eff = clampRamMb(request, b);
  const f = formatRamGb;

  if (min !== null && b && max < min) {
    return [
      {
        kind: 'machine-too-small',
        level: 'warn',
        title: 'Компьютеру мало памяти для этой сборки',
        text: `Сборке нужно минимум ${f(min)}, а компьютер может отдать ей только ${f(max)}. Игра, скорее всего, будет вылетать — перед запуском закрой браузер и другие тяжёлые программы.`
      }
    ];
  }

  const out: RamWarning[] = [];
  const tight = b !== null && b.totalMb - eff < systemReserveMb(b.totalMb);
  const capped = b !== null && request > eff + CAPPED_MARGIN_MB;

  if (capped) {
    out.push({
      kind: 'capped',
      level: 'warn',
      title: `Запуск возьмёт ${f(eff)}`,
      text:
        `Выставлено ${f(request)}, но больше ${f(eff)} компьютер игре не отдаст: остальное нужно Windows и самой Java. Иначе вылетит не только игра — начнёт зависать весь компьютер.` +
        (tight ? ' Windows при этом останется впритык — перед игрой закрой браузер и тяжёлые программы.' : '')
    });
  }
  if (min !== null && eff < min) {
    out.push({
      kind: 'raised-to-min',
      level: 'info',
      title: `Запуск поднимет до ${f(min)}`,
      text: `Меньше ${f(min)} этой сборке не хватит даже на загрузку, поэтому при запуске выделим минимум.`
    });
  }
  if (recommended !== null && eff < recommended) {
    out.push({
      kind: 'below-recommended',
      level: 'warn',
      title: 'Меньше, чем советует сборка',
      text: `Сборка рассчитана на ${f(recommended)}. С меньшим объёмом в тяжёлых местах игра может зависать и вылетать из-за нехватки памяти.`
    });
  }
  if (b !== null && !capped && tight) {
    const rest = Math.max(0, b.totalMb - eff);
    out.push({
      kind: 'tight',
      level: 'warn',
      title: 'Системе останется мало',
      text: `Windows, браузеру и самой Java останется ${f(rest)}, а Java берёт ещё 1–2 ГБ сверх выделенного. Если рядом открыты браузер или Discord, компьютер начнёт сбрасывать память на диск — игра будет подтормаживать, а то и вылетит. Закрой лишнее перед игрой или сдвинь ползунок левее.`
    });
  }
  if (eff >= LARGE_HEAP_MB) {
    out.push({
      kind: 'uncompressed',
      level: 'warn',
      title: 'С 32 ГБ Java хранит данные менее экономно',
      text: 'Пока выделено меньше 32 ГБ, Java записывает ссылки на объекты в 4 байта, а начиная с 32 ГБ — в 8. Данные разбухают, и 32–40 ГБ вмещают примерно столько же, сколько 31 ГБ. Если нужно много — ставь не больше 31 ГБ.'
    });
  }
  if (eff > Math.max(PLENTY_MB, recommended ?? 0)) {
    out.push({
      kind: 'plenty',
      level: 'info',
      title: 'Больше 16 ГБ игре обычно не нужно',
      text: 'Даже тяжёлым сборкам хватает 8–12 ГБ. Лишняя память не делает игру быстрее: она просто стоит пустой и отнята у Windows и других программ. Выделить можно — просто пользы не будет.'
    });
  }
  return out;
}

const STANDARD_PRESETS: RamPreset[] = [
  { mb: 4096, label: 'лёгкие сборки' },
  { mb: 8192, label: 'большинство сборок' },
  { mb: 12288, label: 'тяжёлые сборки' },
  { mb: 16384, label: 'очень тяжёлые' }
];

export function ramPresets(budget: Budget, recommendedMb?: number | null): RamPreset[] {
  const ceiling = heapCeilingMb(budget);
  const out: RamPreset[] = [];
  const rec = amount(recommendedMb);
  if (rec !== null && rec <= ceiling) out.push({ mb: clampRamMb(rec, budget), label: 'советует сборка' });
  for (const p of STANDARD_PRESETS) {
    if (p.mb <= ceiling && !out.some((o) => o.mb === p.mb)) out.push(p);
  }
  return out.slice(0, 4);
}

/** Position of an amount on the picker's track, in percent. */
export function trackPosition(mb: number, scaleMb: number): number {
  return Math.min(100, Math.max(0, (mb / scaleMb) * 100));
}

export interface PickerModel {
  scale: number;
  ceiling: number;
  request: number;
  eff: number;
  comfortable: number | null;
  tightStart: number | null;
  overComfortable: boolean;
  warnings: RamWarning[];
  marks: number[];
  reserved: number;
  presets: RamPreset[];
  budget: RamBudget | null;
}

/** Everything the picker draws for a choice. */
export function pickerModel(
  budget: Budget,
  recommendedMb: number | null | undefined,
  minMb: number | null | undefined,
  valueGb: number | null | undefined
): PickerModel {
  const b = knownBudget(budget);
  const scale = b ? b.totalMb : UNKNOWN_CEILING_MB;
  const ceiling = heapCeilingMb(b);
  const request = finite(valueGb) ? valueGb * 1024 : 0;
  const eff = clampRamMb(request, b);
  const comfortable = comfortableMaxMb(b);
  const tightStart = comfortable !== null && comfortable < ceiling ? Math.max(FLOOR_MB, comfortable) : null;
  return {
    scale,
    ceiling,
    request,
    eff,
    comfortable,
    tightStart,
    overComfortable: tightStart !== null && eff > tightStart,
    warnings: ramWarnings(request, b, recommendedMb, minMb),
    marks: ramTicksGb(scale),
    reserved: Math.max(0, scale - ceiling),
    presets: ramPresets(b, recommendedMb),
    budget: b
  };
}

/** The memory recommendation of a build, in gigabytes. */
export function recommendedRamGb(profile: Pick<ServerProfile, 'recommendedRamMb' | 'modsCount'> | null | undefined): number {
  const rec = profile?.recommendedRamMb;
  if (typeof rec === 'number' && rec >= 1024) return Math.round(rec / 256) / 4;
  const mods = profile?.modsCount ?? 0;
  if (mods > 200) return 16;
  if (mods > 50) return 8;
  return 4;
}
