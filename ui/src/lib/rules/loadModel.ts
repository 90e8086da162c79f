// Pure rules of the game's load as the load view shows it: a snapshot from the
// native side is checked, folded into a state that only moves forward, and
// turned into the texts, bars and notes of the view. No timers, no commands:
// every operation takes a state and answers a new one.

import { isEnrolledInLoadCover } from './loadCover';
import type { LogEntry } from './gameLogRules';
import { plural } from './plural';
import type { LoadBar, LoadSnapshot } from '../native/types';

export { isEnrolledInLoadCover, plural };

// --- stages and constants -------------------------------------------------------

export type StageIcon = 'cpu' | 'search' | 'terminal' | 'cube' | 'layers' | 'volume' | 'monitor';

export interface LoadStage {
  id: string;
  title: string;
  icon: StageIcon;
  typicalMs: number;
}

export const STAGES: readonly LoadStage[] = [
  { id: 'jvm', title: 'Запуск Java', icon: 'cpu', typicalMs: 3400 },
  { id: 'discovery', title: 'Поиск модов', icon: 'search', typicalMs: 6700 },
  { id: 'mixins', title: 'Подготовка кода', icon: 'terminal', typicalMs: 17400 },
  { id: 'mods', title: 'Создание модов', icon: 'cube', typicalMs: 20100 },
  { id: 'resources', title: 'Загрузка ресурсов', icon: 'layers', typicalMs: 4600 },
  { id: 'world', title: 'Текстуры и звук', icon: 'volume', typicalMs: 5800 },
  { id: 'menu', title: 'Главное меню', icon: 'monitor', typicalMs: 600 }
];

const STAGE_COUNT = STAGES.length;
const TYPICAL_MS = STAGES.map((s) => s.typicalMs);

export const READY_RELEASE_MS = 1200;
export const MAX_COVER_MS = 600_000;
const LOW_MEM_ON = 0.9;
const LOW_MEM_OFF = 0.85;
const FRACTION_CAP = 0.99;
const STAGE_PROGRESS_CAP = 0.98;
const HISTORY_LENGTH = 120;
const BUSY_CPU_PERCENT = 20;
const TIME_LEFT_FLOOR_MS = 1000;
const SLOW_MIN_OVER_MS = 5000;
const BAR_WEIGHT_FROM = 0.05;

// --- records --------------------------------------------------------------------

export interface ExpectedTimes {
  totalMs: number;
  stageMs: number[];
}

export interface Culprit {
  mod: string;
  modId: string | null;
  errorKind: string;
}

export type Finished = { kind: 'ready'; atMs: number } | { kind: 'failed'; atMs: number; reason: string; culprit: Culprit | null };

export interface LoadState {
  last: LoadSnapshot | null;
  stageIndex: number;
  stageStartMs: (number | null)[];
  fraction: number;
  memHist: number[];
  cpuHist: number[];
  lowMem: boolean;
  finished: Finished | null;
}

export interface StageRow {
  id: string;
  number: number;
  title: string;
  status: 'done' | 'now' | 'wait';
  progress: number;
  time: string;
  timeOf: string;
  slow: boolean;
  error: boolean;
}

export interface ActivityRow {
  title: string;
  sub: string;
  count: string;
  countSub: string;
  icon: StageIcon | null;
  letter: string;
  hue: number;
  mode: '' | 'slow' | 'err';
}

export type LoadNote =
  | { kind: 'error'; text: string; culprit: Culprit | null; fixAction: boolean }
  | { kind: 'slow'; title: string; busy: boolean }
  | { kind: 'memory'; title: string };

export interface SlowStage {
  index: number;
  forMs: number;
  usualMs: number;
  mod: string | null;
}

export interface LoadViewModel {
  phase: 'run' | 'done' | 'error';
  percent: number;
  fraction: number;
  head: string;
  rest: string;
  line: string;
  elapsed: string;
  prev: string | null;
  ticks: number[];
  stages: StageRow[];
  stagesHead: string;
  now: ActivityRow;
  note: LoadNote | null;
  mem: { label: string; hist: number[]; max: number; warn: boolean };
  cpu: { label: string; hist: number[] };
}

export interface JournalLine {
  id: number;
  time: string;
  level: 'INFO' | 'WARN' | 'ERROR' | 'DEBUG';
  cls: 'info' | 'warn' | 'error' | 'debug';
  src: string;
  msg: string;
}

// --- formatting -------------------------------------------------------------------

/** The value when it is a finite number, else null. */
export function finiteNumber(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export function decimalComma(x: number, d: number): string {
  return x.toFixed(d).replace('.', ',');
}

export function mss(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function duration(ms: number): string {
  const r = Math.max(0, ms) / 1000;
  if (r < 9.95) return `${decimalComma(r, 1)} с`;
  const i = Math.round(r);
  if (i < 60) return `${i} с`;
  return mss(i * 1000);
}

export function gigabytes(bytes: number): string {
  return decimalComma(Math.max(0, bytes) / 1024 ** 3, 1);
}

export function tpsText(x: number): string {
  return decimalComma(Math.min(20, Math.max(0, x)), 1);
}

export interface TitleFit {
  px: number;
  lines: 1 | 2;
}

export function titleFit(text: string, width = 560, largest = 72, twoLines = true): TitleFit {
  const fits = (k: number, px: number) => k * (0.75 * px + 2) <= width;
  const n = Math.max(1, [...text].length);
  for (let px = largest; px >= 40; px -= 8) if (fits(n, px)) return { px, lines: 1 };
  const words = text.split(/\s+/).filter((w) => w !== '');
  if (twoLines && words.length >= 2) {
    let k = Infinity;
    for (let at = 1; at < words.length; at++) {
      const a = [...words.slice(0, at).join(' ')].length;
      const b = [...words.slice(at).join(' ')].length;
      k = Math.min(k, Math.max(a, b));
    }
    for (let px = Math.min(largest, 56); px >= 40; px -= 8) if (fits(k, px)) return { px, lines: 2 };
  }
  return { px: 32, lines: fits(n, 32) ? 1 : 2 };
}

export function nameHue(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return (h >>> 0) % 360;
}

const BAR_LABELS: Record<string, string> = {
  'mod gather': 'сбор модов',
  'mod loading': 'загрузка модов',
  'mod construction': 'создание модов',
  'mod setup': 'настройка модов',
  'mod complete': 'завершение',
  'loading complete': 'завершение'
};

export function barLabel(label: string): string {
  const t = label.trim();
  return BAR_LABELS[t.toLowerCase()] ?? t;
}

const MOD_OF_MESSAGE_RE = /\bmods?[:\s]+([A-Za-z0-9_.-]+)\s*$/i;

export function modOfMessage(text: string | null | undefined): string | null {
  if (typeof text !== 'string') return null;
  return MOD_OF_MESSAGE_RE.exec(text)?.[1] ?? null;
}

// --- snapshots ----------------------------------------------------------------------

const positive = (v: unknown): number => {
  const n = finiteNumber(v);
  return n !== null && n > 0 ? n : 0;
};
const truncated = (v: unknown): number => {
  const n = finiteNumber(v);
  return n === null ? 0 : Math.trunc(n);
};

function parseBar(v: unknown): LoadBar | null {
  if (!v || typeof v !== 'object') return null;
  const b = v as Record<string, unknown>;
  const total = finiteNumber(b.total);
  const current = finiteNumber(b.current);
  if (total === null || total <= 0 || current === null) return null;
  return { label: typeof b.label === 'string' ? b.label : '', current: Math.min(total, Math.max(0, current)), total };
}

export function parseSnapshot(payload: unknown): LoadSnapshot | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const elapsedMs = finiteNumber(p.elapsedMs);
  if (elapsedMs === null || elapsedMs < 0) return null;
  const stage = p.stage;
  if (!stage || typeof stage !== 'object' || typeof (stage as Record<string, unknown>).id !== 'string') return null;
  const st = stage as Record<string, unknown>;
  const heapUsed = finiteNumber(p.heapUsedBytes);
  const heapMax = finiteNumber(p.heapMaxBytes);
  const expected = finiteNumber(p.expectedMs);
  const eta = finiteNumber(p.etaMs);
  const message = typeof p.message === 'string' && p.message.trim() !== '' ? p.message.trim() : null;
  return {
    elapsedMs,
    rssBytes: positive(p.rssBytes),
    cpuPercent: positive(p.cpuPercent),
    xmxBytes: positive(p.xmxBytes),
    heapUsedBytes: heapUsed !== null && heapUsed >= 0 ? heapUsed : null,
    heapMaxBytes: heapMax !== null && heapMax > 0 ? heapMax : null,
    stage: { id: st.id as string, index: truncated(st.index), total: truncated(st.total) },
    bar: parseBar(p.bar),
    message,
    ready: p.ready === true,
    expectedMs: expected !== null && expected > 0 ? expected : null,
    etaMs: eta !== null && eta >= 0 ? eta : null
  };
}

export function initialState(): LoadState {
  return {
    last: null,
    stageIndex: 0,
    stageStartMs: [0, null, null, null, null, null, null],
    fraction: 0,
    memHist: [],
    cpuHist: [],
    lowMem: false,
    finished: null
  };
}

function stageOf(t: LoadSnapshot): number {
  const at = STAGES.findIndex((s) => s.id === t.stage.id);
  return at >= 0 ? at : Math.min(STAGE_COUNT - 1, Math.max(0, t.stage.index));
}

export function scaledExpectation(x: ExpectedTimes | null, expectedMs: number | null): ExpectedTimes | null {
  if (expectedMs === null || !(expectedMs > 0)) return x;
  const base = x?.stageMs ?? TYPICAL_MS;
  const sum = base.reduce((a, b) => a + b, 0);
  return {
    totalMs: expectedMs,
    stageMs: base.map((v) => (sum === 0 ? expectedMs / STAGE_COUNT : (v * expectedMs) / sum))
  };
}

function stageDurations(x: ExpectedTimes | null): number[] {
  return x?.stageMs ?? TYPICAL_MS;
}

function eased(x: number): number {
  if (x <= 0) return 0;
  if (x <= 0.9) return x;
  return Math.min(STAGE_PROGRESS_CAP, 0.9 + 0.08 * (1 - Math.exp(-2 * (x - 0.9))));
}

function stageProgress(timeInStage: number, expected: number, bar: LoadBar | null): number {
  if (bar && bar.total > 0) return Math.min(STAGE_PROGRESS_CAP, Math.max(0, bar.current / bar.total));
  if (expected > 0) return eased(timeInStage / expected);
  return 0;
}

function overallFraction(i: number, timeInStage: number, bar: LoadBar | null, x: ExpectedTimes | null): number {
  const d = stageDurations(x);
  const total = d.reduce((a, b) => a + b, 0);
  if (total <= 0) return 0;
  let before = 0;
  for (let k = 0; k < i; k++) before += d[k] ?? 0;
  return Math.min(FRACTION_CAP, (before + stageProgress(timeInStage, d[i] ?? 0, bar) * (d[i] ?? 0)) / total);
}

const keepLast = (list: number[], v: number) => [...list, v].slice(-HISTORY_LENGTH);

export function applySnapshot(s: LoadState, t: LoadSnapshot, x: ExpectedTimes | null): LoadState {
  if (s.finished) return s;
  const e = scaledExpectation(x, t.expectedMs);
  const i = Math.max(s.stageIndex, stageOf(t));
  const starts = [...s.stageStartMs];
  for (let a = s.stageIndex + 1; a <= i; a++) {
    starts[a] = s.last === null && a < i ? null : t.elapsedMs;
  }
  const start = starts[i] ?? t.elapsedMs;
  const inStage = Math.max(0, t.elapsedMs - start);
  const fraction = Math.max(s.fraction, overallFraction(i, inStage, t.bar, e));
  const cap = t.xmxBytes > 0 ? t.xmxBytes : (t.heapMaxBytes ?? 0);
  let lowMem = false;
  if (t.heapUsedBytes !== null && cap > 0) {
    const ratio = t.heapUsedBytes / cap;
    lowMem = s.lowMem ? ratio > LOW_MEM_OFF : ratio > LOW_MEM_ON;
  }
  const next: LoadState = {
    last: t,
    stageIndex: i,
    stageStartMs: starts,
    fraction,
    memHist: keepLast(s.memHist, t.heapUsedBytes ?? t.rssBytes),
    cpuHist: keepLast(s.cpuHist, Math.min(100, t.cpuPercent)),
    lowMem,
    finished: null
  };
  return t.ready ? finishReady(next, t.elapsedMs) : next;
}

function finishAt(s: LoadState, atMs: number | undefined): number {
  return atMs ?? s.last?.elapsedMs ?? 0;
}

export function finishReady(s: LoadState, atMs?: number): LoadState {
  if (s.finished) return s;
  return { ...s, fraction: 1, lowMem: false, finished: { kind: 'ready', atMs: finishAt(s, atMs) } };
}

export function finishFailed(s: LoadState, reason: string, atMs?: number, culprit?: Culprit | null): LoadState {
  if (s.finished) return s;
  return { ...s, finished: { kind: 'failed', atMs: finishAt(s, atMs), reason, culprit: culprit ?? null } };
}

export function setCulprit(s: LoadState, culprit: Culprit): LoadState {
  if (s.finished?.kind !== 'failed' || s.finished.culprit) return s;
  return { ...s, finished: { ...s.finished, culprit } };
}

// --- times ------------------------------------------------------------------------

export function nowMs(s: LoadState): number {
  return s.finished ? s.finished.atMs : (s.last?.elapsedMs ?? 0);
}

function timeInCurrentStage(s: LoadState): number {
  const now = nowMs(s);
  return Math.max(0, now - (s.stageStartMs[s.stageIndex] ?? now));
}

function stageDuration(s: LoadState, k: number): number | null {
  const start = s.stageStartMs[k] ?? null;
  if (start === null) return null;
  if (k < s.stageIndex) {
    const next = s.stageStartMs[k + 1] ?? null;
    return next === null ? null : Math.max(0, next - start);
  }
  if (k === s.stageIndex && s.finished?.kind === 'ready') return s.finished.atMs - start;
  return null;
}

export function timeLeft(s: LoadState, e: ExpectedTimes | null): number | null {
  if (s.finished) return null;
  const eta = s.last?.etaMs ?? null;
  if (eta !== null && eta > 0) return eta;
  if (!e) return null;
  const k = s.stageIndex;
  const inStage = timeInCurrentStage(s);
  let a = Math.max(0, (e.stageMs[k] ?? 0) - inStage);
  const bar = s.last?.bar ?? null;
  if (bar && bar.total > 0) {
    const p = bar.current / bar.total;
    if (p >= BAR_WEIGHT_FROM && p < 1) a = (a + (inStage * (1 - p)) / p) / 2;
  }
  a = Math.max(a, TIME_LEFT_FLOOR_MS);
  for (let j = k + 1; j < STAGE_COUNT; j++) a += e.stageMs[j] ?? 0;
  return a;
}

export function slowStage(s: LoadState, e: ExpectedTimes | null): SlowStage | null {
  if (!e || s.finished) return null;
  const usual = e.stageMs[s.stageIndex] ?? 0;
  const spent = timeInCurrentStage(s);
  if (usual <= 0 || spent <= 2 * usual || spent - usual < SLOW_MIN_OVER_MS) return null;
  return { index: s.stageIndex, forMs: spent, usualMs: usual, mod: modOfMessage(s.last?.message) };
}

// --- rows and notes ---------------------------------------------------------------

function stageRows(s: LoadState, e: ExpectedTimes | null, slow: SlowStage | null): StageRow[] {
  const ready = s.finished?.kind === 'ready';
  const failed = s.finished?.kind === 'failed';
  return STAGES.map((stage, k) => {
    const expected = e ? (e.stageMs[k] ?? null) : null;
    const status: StageRow['status'] = ready || k < s.stageIndex ? 'done' : k === s.stageIndex ? 'now' : 'wait';
    let progress = 0;
    let time: string;
    let timeOf = '';
    if (status === 'done') {
      progress = 1;
      const d = stageDuration(s, k);
      time = d !== null && d > 0 ? duration(d) : '';
    } else if (status === 'now') {
      const inStage = timeInCurrentStage(s);
      progress = stageProgress(inStage, expected ?? stage.typicalMs, s.last?.bar ?? null);
      time = duration(inStage);
      timeOf = expected !== null && !failed ? ` / ~${duration(expected)}` : '';
    } else {
      time = expected !== null ? `~${duration(expected)}` : '';
    }
    return {
      id: stage.id,
      number: k + 1,
      title: stage.title,
      status,
      progress,
      time,
      timeOf,
      slow: status === 'now' && slow !== null,
      error: status === 'now' && failed
    };
  });
}

function culpritTitle(c: Culprit): string {
  if (c.errorKind.startsWith('не хватает')) return `${c.mod}: ${c.errorKind}`;
  if (c.modId === null) return `${c.mod} не читается`;
  return `${c.mod} упал при создании`;
}

function letterOf(text: string): string {
  return /[A-Za-z0-9]/.exec(text)?.[0]?.toUpperCase() ?? '?';
}

const stageCount = (s: number) => `этап ${s + 1} из ${STAGE_COUNT}`;

function activityRow(s: LoadState, e: ExpectedTimes | null, slow: SlowStage | null): ActivityRow {
  const k = s.stageIndex;
  const stage = STAGES[k] as LoadStage;
  if (s.finished?.kind === 'failed') {
    const c = s.finished.culprit;
    return {
      title: c ? culpritTitle(c) : 'Загрузка остановилась',
      sub: `${stage.title} · ${c ? c.errorKind : s.finished.reason}`,
      count: '',
      countSub: '',
      icon: c ? null : stage.icon,
      letter: c ? letterOf(c.mod) : '',
      hue: c ? nameHue(c.mod) : 0,
      mode: 'err'
    };
  }
  const m = modOfMessage(s.last?.message);
  const title = m ?? s.last?.message ?? stage.title;
  const row: ActivityRow = {
    title,
    sub: '',
    count: '',
    countSub: '',
    icon: m ? null : stage.icon,
    letter: m ? letterOf(m) : '',
    hue: m ? nameHue(m) : 0,
    mode: slow ? 'slow' : ''
  };
  const bar = s.last?.bar ?? null;
  if (bar) {
    const l = barLabel(bar.label);
    row.sub = l === '' || l.toLowerCase() === stage.title.toLowerCase() ? `${stage.title} · ${stageCount(k)}` : `${stage.title} · ${l}`;
    row.count = String(Math.round(bar.current));
    row.countSub = `из ${Math.round(bar.total)}`;
  } else {
    const p = stageProgress(timeInCurrentStage(s), e?.stageMs[k] ?? stage.typicalMs, null);
    row.sub = title === stage.title ? stageCount(k) : `${stage.title} · ${stageCount(k)}`;
    row.count = `${Math.floor(p * 100)}%`;
    row.countSub = 'этапа';
  }
  return row;
}

function loadNote(s: LoadState, slow: SlowStage | null): LoadNote | null {
  const f = s.finished;
  if (f?.kind === 'failed') {
    if (f.culprit) {
      return {
        kind: 'error',
        text: `${culpritTitle(f.culprit)} (${f.culprit.errorKind}). Обычно так бывает, когда файл мода повреждён или не той версии — лаунчер сверит сборку и докачает отличающееся.`,
        culprit: f.culprit,
        fixAction: true
      };
    }
    return { kind: 'error', text: 'Игра закрылась, не дойдя до меню. Причина и что делать — в отчёте о вылете.', culprit: null, fixAction: false };
  }
  if (f?.kind === 'ready') return null;
  if (slow) {
    const title = slow.mod
      ? `${slow.mod} грузится ${duration(slow.forMs)} — обычно ${duration(slow.usualMs)}`
      : `${(STAGES[slow.index] as LoadStage).title} — ${duration(slow.forMs)}, обычно ${duration(slow.usualMs)}`;
    return { kind: 'slow', title, busy: (s.last?.cpuPercent ?? 0) >= BUSY_CPU_PERCENT };
  }
  if (s.lowMem) return { kind: 'memory', title: 'Память почти кончилась' };
  return null;
}

export function buildView(s: LoadState, x: ExpectedTimes | null, o: { autoJoin: boolean; packTitle: string }): LoadViewModel {
  const e = scaledExpectation(x, s.last?.expectedMs ?? null);
  const slow = slowStage(s, e);
  const percent = Math.floor(s.fraction * 100);
  const d = stageDurations(e);
  const total = d.reduce((a, b) => a + b, 0);
  const ticks: number[] = [];
  let acc = 0;
  for (let k = 1; k < STAGE_COUNT; k++) {
    acc += d[k - 1] ?? 0;
    ticks.push(total === 0 ? 0 : acc / total);
  }
  const k = s.stageIndex;
  const stageLine = `${(STAGES[k] as LoadStage).title} · ${stageCount(k)}`;
  let phase: LoadViewModel['phase'];
  let head: string;
  let rest: string;
  let line: string;
  if (s.finished?.kind === 'failed') {
    phase = 'error';
    head = 'Ошибка';
    rest = `загрузка остановилась на ${percent} %`;
    line = stageLine;
  } else if (s.finished?.kind === 'ready') {
    phase = 'done';
    head = 'Готово';
    rest = `за ${duration(s.finished.atMs)}`;
    line = o.autoJoin ? `сразу заходим на ${o.packTitle}` : 'автовход выключен — открываем меню';
  } else {
    phase = 'run';
    head = String(percent);
    const left = timeLeft(s, e);
    rest = left === null ? 'первый запуск' : `осталось ~${duration(left)}`;
    line = stageLine;
  }
  const stages = stageRows(s, e, slow);
  const done = stages.filter((r) => r.status === 'done').length;
  const last = s.last;
  const cap = last ? (last.xmxBytes > 0 ? last.xmxBytes : (last.heapMaxBytes ?? 0)) : 0;
  const value = last ? (last.heapUsedBytes ?? last.rssBytes) : 0;
  return {
    phase,
    percent,
    fraction: s.fraction,
    head,
    rest,
    line,
    elapsed: mss(nowMs(s)),
    prev: e && phase !== 'done' ? `из ~${mss(e.totalMs)}` : null,
    ticks,
    stages,
    stagesHead: `${done} из ${STAGE_COUNT}${e && phase === 'run' ? ` · всего ~${mss(e.totalMs)}` : ''}`,
    now: activityRow(s, e, slow),
    note: loadNote(s, slow),
    mem: {
      label: cap > 0 ? `${gigabytes(value)}/${gigabytes(cap)} ГБ` : `${gigabytes(value)} ГБ`,
      hist: s.memHist,
      max: cap > 0 ? cap : Math.max(1, ...s.memHist),
      warn: s.lowMem
    },
    cpu: { label: `${Math.round(Math.min(100, last?.cpuPercent ?? 0))}%`, hist: s.cpuHist }
  };
}

// --- journal ------------------------------------------------------------------------

const INFO_LEVEL: Pick<JournalLine, 'level' | 'cls'> = { level: 'INFO', cls: 'info' };
const LEVELS: Record<string, Pick<JournalLine, 'level' | 'cls'>> = {
  info: INFO_LEVEL,
  warn: { level: 'WARN', cls: 'warn' },
  err: { level: 'ERROR', cls: 'error' },
  verb: { level: 'DEBUG', cls: 'debug' }
};

export function journalLines(entries: readonly LogEntry[], n: number): JournalLine[] {
  const out: JournalLine[] = [];
  for (let i = entries.length - 1; i >= 0 && out.length < n; i--) {
    const e = entries[i] as LogEntry;
    if (e.msg.startsWith('[cv-load]')) continue;
    const lv = LEVELS[e.level] ?? INFO_LEVEL;
    out.push({ id: e.id, time: e.ts.slice(0, 8), level: lv.level, cls: lv.cls, src: e.src, msg: e.msg });
  }
  return out.reverse();
}
