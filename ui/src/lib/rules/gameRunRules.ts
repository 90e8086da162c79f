// Pure rules of a game run as the interface follows it: which run an outcome event belongs to,
// and the failure reports built from a run's end or from a crash a mod caught.

import { crashCode, crashHint, suspectedMod, type EarlyWindowResult } from './crashClassification';
import { maskTokens } from './tokenMask';
import type { CrashCaughtPayload, DonePayload, FailureReport } from '../native/types';

/** The `errorMessage` of the "launcher://done" event that announces a started game. */
export const START_MESSAGE = 'Клиент запущен';
const LAUNCH_ENV_UPTIME_SEC = 30;
const DETAIL_LIMIT = 3900;

export interface Run {
  slug: string;
  title: string;
  server: string | null;
  pid: number | null;
  startedAt: number;
}

export type DoneClass = 'launched' | 'foreign' | 'exited' | 'failed';

export function classifyDoneEvent(
  p: Pick<DonePayload, 'ok' | 'errorMessage' | 'pid'>,
  caller: { launched: boolean; pid: number | null | undefined }
): DoneClass {
  if (p.ok && p.errorMessage === START_MESSAGE) return 'launched';
  const hasPid = p.pid !== null && p.pid !== undefined;
  const callerPid = caller.pid ?? null;
  if (hasPid && (!caller.launched || (callerPid !== null && callerPid !== p.pid))) return 'foreign';
  if (p.ok) return 'exited';
  return 'failed';
}

/** The stderr tail for a report: whole with a crash file, else its last 3,900 characters; null when empty. */
export function reportDetail(tail: string | null | undefined, crashFile: string | null | undefined): string | null {
  if (!tail) return null;
  return crashFile ? tail : tail.slice(-DETAIL_LIMIT);
}

/** The last component of a path, split at every slash and backslash. */
export function lastPathPart(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

// Reports leave the machine: every text in them loses its tokens first.
export function outcomeReport(p: DonePayload, launched: boolean, slug: string, result: EarlyWindowResult | null, username: string | null): FailureReport {
  if (!launched) {
    return {
      stage: 'LAUNCH',
      code: p.errorCode || 'UNKNOWN',
      message: p.errorMessage ? maskTokens(p.errorMessage) : (p.errorMessage ?? null),
      detail: p.stderrTail ? maskTokens(p.stderrTail) : null,
      serverSlug: slug,
      claimedUsername: username
    };
  }
  const shutdown = p.shutdownSec !== null && p.shutdownSec !== undefined;
  const hint = crashHint(p.stderrTail, { shutdown, exitCode: p.exitCode ?? null });
  const parts = [`exit ${p.exitCode || '?'}`, `проработала ${p.uptimeSec ?? '?'} с`];
  if (shutdown) parts.push(`после Stopping! ${p.shutdownSec} с`);
  const mod = suspectedMod((p.stderrTail ?? '').split(/\r?\n/));
  if (mod) parts.push(`Forge подозревает: ${mod}`);
  if (result?.rolledBack) parts.push('без заставки Forge: не помогло, вернули');
  else if (result && (result.before === 'trial' || result.before === 'kept')) parts.push('без заставки Forge');
  const uptimeKnown = p.uptimeSec !== null && p.uptimeSec !== undefined;
  if (p.launchEnv && (hint?.kind === 'agent' || (uptimeKnown && (p.uptimeSec as number) < LAUNCH_ENV_UPTIME_SEC))) {
    parts.push(p.launchEnv);
  }
  return {
    stage: 'CRASH',
    code: crashCode(hint),
    phase: shutdown ? 'shutdown' : null,
    message: maskTokens(parts.join(', ')),
    detail: reportDetail(p.stderrTail ? maskTokens(p.stderrTail) : p.stderrTail, p.crashFile),
    serverSlug: slug,
    claimedUsername: username
  };
}

export function crashCaughtReport(p: CrashCaughtPayload, slug: string, username: string | null): FailureReport {
  // Reports leave the machine: no token goes with them.
  const tail = maskTokens(p.stderrTail ?? '');
  const parts = [
    `проработала ${p.uptimeSec ?? '?'} с`,
    'вылет поймал мод, игра не закрылась',
    p.crashFile ? `отчёт ${lastPathPart(p.crashFile)}` : 'файл отчёта не записан'
  ];
  const mod = suspectedMod(tail.split(/\r?\n/));
  if (mod) parts.push(`Forge подозревает: ${mod}`);
  return {
    stage: 'CRASH',
    code: crashCode(crashHint(tail)),
    phase: 'caught',
    message: maskTokens(parts.join(', ')),
    detail: reportDetail(tail, p.crashFile),
    serverSlug: slug,
    claimedUsername: username
  };
}
