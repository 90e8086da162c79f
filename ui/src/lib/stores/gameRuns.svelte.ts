// Follows every game run from the interface's side, also after the launch
// screen was left: turns the launch request into the running game, gives the
// window back at the end, settles the Forge early-window trial, reports crashes
// and failed starts, and opens the crash screen.

import { type Unlisten } from '../native/bridge';
import { earlyWindowSetMode, earlyWindowStatus, listen, restoreLauncherWindow } from '../native/commands';
import { crashAddress, crashCode, crashHint, earlyWindowStep, suspectedMod, type EarlyWindowResult } from '../rules/crashClassification';
import { oncePerCrashFile, sendReport } from './failureReport';
import { isEnrolledInLoadCover } from '../rules/loadCover';
import { clearMcLog } from './mcLog.svelte';
import { sessionState } from './session.svelte';
import { maskTokens } from '../rules/tokenMask';
import type { DonePayload, FailureReport } from '../native/types';

const START_MESSAGE = 'Клиент запущен';
const EARLY_WINDOW_LIMIT_MS = 2000;
const LAUNCH_ENV_UPTIME_SEC = 30;
const DETAIL_LIMIT = 3900;
const MAX_FINISHED = 16;
const MAX_ENTRIES = 64;

export interface Run {
  slug: string;
  title: string;
  server: string | null;
  pid: number | null;
  startedAt: number;
}

interface Intent {
  slug: string;
  title: string;
  server: string | null;
}

class GameRunsState {
  /** The run this window started and still follows, or null. */
  running = $state.raw<Run | null>(null);
}

export const gameRuns = new GameRunsState();

const registry = new Map<number, { run: Run; finished: boolean }>();
const ready = new Set<number>();
let intent: Intent | null = null;
let confirmedPid: number | null = null;
let generation = 0;
let listening = false;
let offDone: Unlisten | null = null;
let offReady: Unlisten | null = null;
let navigate: (path: string) => void = () => {};

/** The root layout hands in the router's navigation. */
export function setCrashNavigator(fn: (path: string) => void): void {
  navigate = fn;
}

// --- registry -------------------------------------------------------------

function prune(): void {
  let finished = 0;
  for (const e of registry.values()) if (e.finished) finished++;
  for (const [pid, e] of registry) {
    if (finished <= MAX_FINISHED) break;
    if (e.finished) {
      registry.delete(pid);
      finished--;
    }
  }
  for (const pid of registry.keys()) {
    if (registry.size <= MAX_ENTRIES) break;
    registry.delete(pid);
  }
}

function register(run: Run): void {
  if (run.pid === null) return;
  registry.delete(run.pid);
  registry.set(run.pid, { run, finished: false });
  prune();
}

function markFinished(pid: number | null | undefined): void {
  if (pid === null || pid === undefined) return;
  const entry = registry.get(pid);
  if (!entry) return;
  registry.delete(pid);
  registry.set(pid, { run: entry.run, finished: true });
  prune();
}

// --- intents --------------------------------------------------------------

export function beginIntent(slug: string, title?: string | null, server?: string | null): number {
  clearMcLog();
  intent = { slug, title: title ?? slug, server: server ?? null };
  confirmedPid = null;
  generation += 1;
  return generation;
}

export function abortIntent(gen: number): void {
  if (gen !== generation || intent === null) return;
  const active = gameRuns.running;
  if (!active) {
    intent = null;
    return;
  }
  if (active.pid !== confirmedPid) {
    intent = { slug: active.slug, title: active.title, server: active.server };
    confirmedPid = active.pid;
  }
}

export function runForPid(pid: number | null | undefined): Run | null {
  const active = gameRuns.running;
  if (active && (active.pid === null || active.pid === pid)) return active;
  if (pid === null || pid === undefined) return null;
  return registry.get(pid)?.run ?? null;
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

// --- outcome of a run ----------------------------------------------------

async function limitedEarlyWindowStep(p: DonePayload, slug: string, launched: boolean): Promise<EarlyWindowResult | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), EARLY_WINDOW_LIMIT_MS);
  });
  const step = earlyWindowStep(
    { slug, launched, ok: p.ok, uptimeSec: p.uptimeSec ?? null, trace: p.stderrTail ?? '' },
    { getStatus: earlyWindowStatus, setMode: earlyWindowSetMode }
  ).catch(() => null);
  try {
    return await Promise.race([step, limit]);
  } finally {
    clearTimeout(timer);
  }
}

function signedIn() {
  const user = sessionState.user;
  return { token: user?.accessToken ?? null, username: user?.username ?? null };
}

// Reports leave the machine: every text in them loses its tokens first.
export function outcomeReport(p: DonePayload, launched: boolean, slug: string, result: EarlyWindowResult | null): FailureReport {
  const { username } = signedIn();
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

function sendOutcomeReport(p: DonePayload, launched: boolean, slug: string, result: EarlyWindowResult | null): void {
  const report = outcomeReport(p, launched, slug, result);
  const { token } = signedIn();
  if (launched) void oncePerCrashFile(p.pid, p.crashFile, () => sendReport(report, token, p.pid ?? null));
  else void sendReport(report, token);
}

async function handleFailure(p: DonePayload, launched: boolean, slug: string, guard: () => boolean, duringLoad: boolean): Promise<void> {
  const result = await limitedEarlyWindowStep(p, slug, launched);
  sendOutcomeReport(p, launched, slug, result);
  if (launched && slug && guard()) {
    navigate(crashAddress(slug, p, { earlyWindowRolledBack: result?.rolledBack === true, duringLoad }));
  }
}

const idle = () => gameRuns.running === null && intent === null;

function endedBackgroundRun(p: DonePayload, slug: string): void {
  markFinished(p.pid);
  const pid = p.pid ?? null;
  const duringLoad = isEnrolledInLoadCover(slug) && !(pid !== null && ready.has(pid));
  if (pid !== null) ready.delete(pid);
  if (idle()) {
    restoreLauncherWindow(!p.ok).catch(() => {});
    if (p.ok) void limitedEarlyWindowStep(p, slug, true);
    else void handleFailure(p, true, slug, idle, duringLoad);
    return;
  }
  void (async () => {
    const result = await limitedEarlyWindowStep(p, slug, true);
    if (!p.ok) sendOutcomeReport(p, true, slug, result);
  })();
}

function onDone(payload: unknown): void {
  const p = (payload ?? {}) as DonePayload;
  const pid = typeof p.pid === 'number' ? p.pid : null;
  if (p.ok && p.errorMessage === START_MESSAGE) {
    if (intent === null) return;
    confirmedPid = pid;
    if (pid !== null) ready.delete(pid);
    const run: Run = { ...intent, pid, startedAt: Date.now() };
    register(run);
    gameRuns.running = run;
    return;
  }
  const active = gameRuns.running;
  const current = active !== null && active.pid === confirmedPid;
  if (active === null || (active.pid !== null && active.pid !== pid)) {
    if (pid !== null) {
      const entry = registry.get(pid);
      if (entry && !entry.finished) endedBackgroundRun(p, entry.run.slug);
    }
    return;
  }
  markFinished(active.pid);
  gameRuns.running = null;
  if (!current) {
    endedBackgroundRun(p, active.slug);
    return;
  }
  const slug = active.slug;
  const duringLoad = isEnrolledInLoadCover(slug) && !(pid !== null && ready.has(pid));
  if (pid !== null) ready.delete(pid);
  const remembered = generation;
  intent = null;
  if (p.ok) {
    restoreLauncherWindow(false).catch(() => {});
    void limitedEarlyWindowStep(p, slug, true);
  } else {
    restoreLauncherWindow(true).catch(() => {});
    void handleFailure(p, true, slug, () => generation === remembered, duringLoad);
  }
}

function onGameReady(payload: unknown): void {
  const pid = (payload as { pid?: unknown } | null)?.pid;
  if (typeof pid === 'number' && runForPid(pid)) ready.add(pid);
}

export async function startGameRuns(): Promise<void> {
  if (listening) return;
  listening = true;
  try {
    offDone = await listen('launcher://done', onDone);
  } catch {
    listening = false;
    return;
  }
  try {
    offReady = await listen('launcher://game-ready', onGameReady);
  } catch {
    offDone();
    offDone = null;
    listening = false;
  }
}

export function stopGameRuns(): void {
  offDone?.();
  offReady?.();
  offDone = null;
  offReady = null;
  listening = false;
}
