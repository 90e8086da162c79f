// Rules around the load view that its host and the view share: the menu art
// fetch and its candidates, the load history turned into expected stage times,
// the menu engine's progress, and the small texts of the view.

import { mirrorCandidates } from './cdn';
import { finiteNumber, plural, STAGES, tpsText, type ExpectedTimes } from './loadModel';
import type { ServerProfile } from '../native/types';

const ART_TIMEOUT_MS = 1500;
const ART_MAX_BYTES = 16 * 1024 * 1024;
const HISTORY_RUNS = 5;

/** What the host lets the player do from the view. */
export interface LoadViewActions {
  back?: () => void;
  closeGame?: () => void;
  memory?: () => void;
  fixMod?: (mod: string) => void;
  report?: () => void;
}

// --- menu art -------------------------------------------------------------------

export interface ArtBytes {
  bytes: Uint8Array;
  mime: 'image/png' | 'image/jpeg';
}

function asBytes(v: unknown): Uint8Array | null {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength));
  if (Array.isArray(v) && v.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(v as number[]);
  return null;
}

const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
const JPEG = [255, 216, 255];
const startsWith = (b: Uint8Array, magic: number[]) => b.length >= magic.length && magic.every((m, i) => b[i] === m);

/** The bytes with their image type when they are a PNG or JPEG picture of a sane size, else null. */
export function artFromAnswer(answer: unknown): ArtBytes | null {
  const bytes = asBytes(answer);
  if (!bytes || bytes.length === 0 || bytes.length > ART_MAX_BYTES) return null;
  if (startsWith(bytes, PNG)) return { bytes, mime: 'image/png' };
  if (startsWith(bytes, JPEG)) return { bytes, mime: 'image/jpeg' };
  return null;
}

/** Runs the fetch with a time limit; any failure, a late answer or bytes that are no picture give null. */
export async function fetchArt(fetch: () => Promise<unknown>, timeoutMs = ART_TIMEOUT_MS): Promise<ArtBytes | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<typeof LATE>((resolve) => {
    timer = setTimeout(() => resolve(LATE), timeoutMs);
  });
  try {
    const answer = await Promise.race([fetch(), late]);
    return answer === LATE ? null : artFromAnswer(answer);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
const LATE = Symbol('late');

export interface ArtCandidate {
  src: string;
  source: 'instance' | 'cover';
}

function usableArtAddress(address: string | null | undefined): boolean {
  if (typeof address !== 'string') return false;
  const a = address.trim();
  return /^(?:https?:\/\/|blob:)/i.test(a) || /^data:image\//i.test(a);
}

export function artCandidates(instanceArt: string | null | undefined, cover: string | null | undefined): ArtCandidate[] {
  const out: ArtCandidate[] = [];
  if (usableArtAddress(instanceArt)) out.push({ src: (instanceArt as string).trim(), source: 'instance' });
  if (usableArtAddress(cover) && cover !== instanceArt) {
    for (const src of mirrorCandidates((cover as string).trim())) out.push({ src, source: 'cover' });
  }
  return out;
}

// --- load history ------------------------------------------------------------------

export interface LoadRunRecord {
  totalMs: number;
  stageMs: Record<string, number>;
}

export function readHistory(answer: unknown): LoadRunRecord[] {
  if (!Array.isArray(answer)) return [];
  const runs: LoadRunRecord[] = [];
  for (const el of answer) {
    if (!el || typeof el !== 'object' || Array.isArray(el)) continue;
    const r = el as Record<string, unknown>;
    const total = finiteNumber(r.totalMs);
    if (total === null || total <= 0) continue;
    const stageMs: Record<string, number> = {};
    if (r.stageMs && typeof r.stageMs === 'object' && !Array.isArray(r.stageMs)) {
      for (const [id, v] of Object.entries(r.stageMs as Record<string, unknown>)) {
        const n = finiteNumber(v);
        if (n !== null && n >= 0) stageMs[id] = n;
      }
    }
    runs.push({ totalMs: total, stageMs });
  }
  return runs.slice(-HISTORY_RUNS);
}

function median(values: number[]): number {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 === 1 ? (v[mid] as number) : ((v[mid - 1] as number) + (v[mid] as number)) / 2;
}

export function expectedTimes(runs: readonly LoadRunRecord[]): ExpectedTimes | null {
  const kept = runs.filter((r) => Number.isFinite(r.totalMs) && r.totalMs > 0);
  if (kept.length === 0) return null;
  const total = median(kept.map((r) => r.totalMs));
  const medians = STAGES.map((s) => {
    const values = kept.map((r) => r.stageMs[s.id]).filter((v): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0);
    return values.length > 0 ? median(values) : null;
  });
  let known = 0;
  let spareTypical = 0;
  medians.forEach((m, k) => {
    if (m === null) spareTypical += STAGES[k]?.typicalMs ?? 0;
    else known += m;
  });
  const rest = Math.max(0, total - known);
  return {
    totalMs: total,
    stageMs: medians.map((m, k) => (m !== null ? m : spareTypical > 0 ? (rest * (STAGES[k]?.typicalMs ?? 0)) / spareTypical : 0))
  };
}

// --- menu engine progress -------------------------------------------------------------

export type UihostPhase = 'download' | 'unpack' | 'ready' | 'failed';

export interface UihostStatus {
  phase: UihostPhase | null;
  percent: number | null;
  code: string | null;
  why: string | null;
}

export const INITIAL_UIHOST: UihostStatus = { phase: null, percent: null, code: null, why: null };
const PHASES = new Set<string>(['download', 'unpack', 'ready', 'failed']);

const trimmedText = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);

/** The status a progress payload gives, or null for a payload to ignore. */
export function readUihostProgress(payload: unknown): UihostStatus | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.phase !== 'string' || !PHASES.has(p.phase)) return null;
  const phase = p.phase as UihostPhase;
  const done = finiteNumber(p.done);
  const total = finiteNumber(p.total);
  const percent = done !== null && total !== null && total > 0 ? Math.min(100, Math.max(0, Math.floor((done / total) * 100))) : null;
  const failed = phase === 'failed';
  return { phase, percent, code: failed ? trimmedText(p.code) : null, why: failed ? trimmedText(p.why) : null };
}

export function uihostLine(s: UihostStatus): string | null {
  switch (s.phase) {
    case 'download':
      return s.percent === null
        ? 'Рантайм нового меню докачивается — в этот раз игра откроется в прежнем меню'
        : `Рантайм нового меню докачивается (${s.percent} %) — в этот раз игра откроется в прежнем меню`;
    case 'unpack':
      return 'Рантайм нового меню распаковывается — в этот раз игра откроется в прежнем меню';
    case 'ready':
      return 'Рантайм нового меню готов — новое меню заработает со следующего запуска';
    case 'failed':
      return `Новое меню не загрузилось${s.why ? `: ${s.why}` : ''} — играем в прежнем меню`;
    default:
      return null;
  }
}

// --- drawing helpers and texts ----------------------------------------------------------

/** The points of a sparkline, or null when there is nothing to draw. */
export function sparkline(values: readonly number[], max: number, width: number, height: number): { line: string; area: string } | null {
  const n = values.length;
  if (n < 2 || !(max > 0)) return null;
  const pts = values.map((v, k) => {
    const x = (k / (n - 1)) * width;
    const y = height - (Math.min(v, max) / max) * (height - 2) - 1;
    return `${x.toFixed(1)},${y.toFixed(1)}`;
  });
  return { line: pts.join(' '), area: `0.0,${height.toFixed(1)} ${pts.join(' ')} ${width.toFixed(1)},${height.toFixed(1)}` };
}

export function tpsLabel(tps: number | null | undefined): string {
  if (tps === null || tps === undefined) return 'TPS';
  if (tps >= 19.5) return 'TPS — без лагов';
  if (tps >= 17) return 'TPS — бывают подтормаживания';
  return 'TPS — сервер тормозит';
}

export function tpsValue(tps: number | null | undefined): string {
  return tps === null || tps === undefined ? '—' : tpsText(tps);
}

export function playersWord(online: number): string {
  return `${plural(online, 'игрок', 'игрока', 'игроков')} в сети`;
}

export function railSubLine(p: Pick<ServerProfile, 'loader' | 'mcVersion' | 'modsCount'> | null | undefined): string {
  if (!p) return '';
  const parts: string[] = [];
  if (p.loader) parts.push(p.loader);
  if (p.mcVersion) parts.push(`Minecraft ${p.mcVersion}`);
  if (typeof p.modsCount === 'number' && p.modsCount > 0) parts.push(`${p.modsCount} ${plural(p.modsCount, 'мод', 'мода', 'модов')}`);
  return parts.join(' · ');
}

/** " В этом ПК N ГБ — игре сейчас выделено X." when both amounts are known. */
export function memoryNoteTail(pcRamMb: number | null | undefined, xmxBytes: number | null | undefined): string {
  if (!pcRamMb || pcRamMb <= 0 || !xmxBytes || xmxBytes <= 0) return '';
  const tenths = Math.round((xmxBytes / 1024 ** 3) * 10) / 10;
  const given = Number.isInteger(tenths) ? String(tenths) : String(tenths).replace('.', ',');
  return ` В этом ПК ${Math.round(pcRamMb / 1024)} ГБ — игре сейчас выделено ${given}.`;
}
