// A crash report written while the game goes on (a mod caught the crash):
// report it once per crash file. The screen change comes with the game's exit.

import { type Unlisten } from '../native/bridge';
import { listen } from '../native/commands';
import { crashCode, crashHint, suspectedMod } from '../rules/crashClassification';
import { lastPathPart, oncePerCrashFile, sendReport } from './failureReport';
import { reportDetail, runForPid } from './gameRuns.svelte';
import { sessionState } from './session.svelte';
import { maskTokens } from '../rules/tokenMask';
import type { CrashCaughtPayload, FailureReport } from '../native/types';

let registered = false;
let off: Unlisten | null = null;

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

function onCrashCaught(payload: unknown): Promise<boolean> | null {
  const p = (payload ?? {}) as CrashCaughtPayload;
  const pid = typeof p.pid === 'number' ? p.pid : null;
  const run = runForPid(pid);
  if (!run || (run.pid !== null && run.pid !== pid)) return null;
  const user = sessionState.user;
  const report = crashCaughtReport(p, run.slug, user?.username ?? null);
  return oncePerCrashFile(pid, p.crashFile, () => sendReport(report, user?.accessToken ?? null, pid));
}

export async function startCrashCaughtListener(): Promise<void> {
  if (registered) return;
  registered = true;
  try {
    off = await listen('launcher://crash-caught', (payload) => void onCrashCaught(payload));
  } catch {
    registered = false;
  }
}

export function stopCrashCaughtListener(): void {
  off?.();
  off = null;
  registered = false;
}
