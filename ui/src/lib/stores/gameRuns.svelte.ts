// Follows every game run from the interface's side, also after the launch
// screen was left: turns the launch request into the running game, gives the
// window back at the end, settles the Forge early-window trial, reports crashes
// and failed starts, and opens the crash screen.

import { type Unlisten } from '../native/bridge';
import { earlyWindowSetMode, earlyWindowStatus, listen, restoreLauncherWindow } from '../native/commands';
import { crashAddress, earlyWindowStep, type EarlyWindowResult } from '../rules/crashClassification';
import { outcomeReport, START_MESSAGE, type Run } from '../rules/gameRunRules';
import { failureReport } from './failureReport';
import { isEnrolledInLoadCover } from '../rules/loadCover';
import { mcLog } from './mcLog.svelte';
import { session } from './session.svelte';
import type { DonePayload } from '../native/types';

const EARLY_WINDOW_LIMIT_MS = 2000;
const MAX_FINISHED = 16;
const MAX_ENTRIES = 64;

interface Intent {
  slug: string;
  title: string;
  server: string | null;
}

function signedIn() {
  const user = session.user;
  return { token: user?.accessToken ?? null, username: user?.username ?? null };
}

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

function sendOutcomeReport(p: DonePayload, launched: boolean, slug: string, result: EarlyWindowResult | null): void {
  const { token, username } = signedIn();
  const report = outcomeReport(p, launched, slug, result, username);
  if (launched) void failureReport.oncePerCrashFile(p.pid, p.crashFile, () => failureReport.send(report, token, p.pid ?? null));
  else void failureReport.send(report, token);
}

class GameRuns {
  /** The run this window started and still follows, or null. */
  #running = $state.raw<Run | null>(null);
  #registry = new Map<number, { run: Run; finished: boolean }>();
  #ready = new Set<number>();
  #intent: Intent | null = null;
  #confirmedPid: number | null = null;
  #generation = 0;
  #listening = false;
  #offDone: Unlisten | null = null;
  #offReady: Unlisten | null = null;
  #navigate: (path: string) => void = () => {};

  get running(): Run | null {
    return this.#running;
  }

  /** The root layout hands in the router's navigation. */
  setCrashNavigator(fn: (path: string) => void): void {
    this.#navigate = fn;
  }

  // --- registry -----------------------------------------------------------

  #prune(): void {
    let finished = 0;
    for (const e of this.#registry.values()) if (e.finished) finished++;
    for (const [pid, e] of this.#registry) {
      if (finished <= MAX_FINISHED) break;
      if (e.finished) {
        this.#registry.delete(pid);
        finished--;
      }
    }
    for (const pid of this.#registry.keys()) {
      if (this.#registry.size <= MAX_ENTRIES) break;
      this.#registry.delete(pid);
    }
  }

  #register(run: Run): void {
    if (run.pid === null) return;
    this.#registry.delete(run.pid);
    this.#registry.set(run.pid, { run, finished: false });
    this.#prune();
  }

  #markFinished(pid: number | null | undefined): void {
    if (pid === null || pid === undefined) return;
    const entry = this.#registry.get(pid);
    if (!entry) return;
    this.#registry.delete(pid);
    this.#registry.set(pid, { run: entry.run, finished: true });
    this.#prune();
  }

  // --- intents ------------------------------------------------------------

  beginIntent(slug: string, title?: string | null, server?: string | null): number {
    mcLog.clear();
    this.#intent = { slug, title: title ?? slug, server: server ?? null };
    this.#confirmedPid = null;
    this.#generation += 1;
    return this.#generation;
  }

  abortIntent(gen: number): void {
    if (gen !== this.#generation || this.#intent === null) return;
    const active = this.#running;
    if (!active) {
      this.#intent = null;
      return;
    }
    if (active.pid !== this.#confirmedPid) {
      this.#intent = { slug: active.slug, title: active.title, server: active.server };
      this.#confirmedPid = active.pid;
    }
  }

  runForPid(pid: number | null | undefined): Run | null {
    const active = this.#running;
    if (active && (active.pid === null || active.pid === pid)) return active;
    if (pid === null || pid === undefined) return null;
    return this.#registry.get(pid)?.run ?? null;
  }

  // --- outcome of a run ---------------------------------------------------

  async #handleFailure(p: DonePayload, launched: boolean, slug: string, guard: () => boolean, duringLoad: boolean): Promise<void> {
    const result = await limitedEarlyWindowStep(p, slug, launched);
    sendOutcomeReport(p, launched, slug, result);
    if (launched && slug && guard()) {
      this.#navigate(crashAddress(slug, p, { earlyWindowRolledBack: result?.rolledBack === true, duringLoad }));
    }
  }

  #idle = () => this.#running === null && this.#intent === null;

  #duringLoad(slug: string, pid: number | null): boolean {
    return isEnrolledInLoadCover(slug) && !(pid !== null && this.#ready.has(pid));
  }

  #endedBackgroundRun(p: DonePayload, slug: string): void {
    this.#markFinished(p.pid);
    const pid = p.pid ?? null;
    const duringLoad = this.#duringLoad(slug, pid);
    if (pid !== null) this.#ready.delete(pid);
    if (this.#idle()) {
      restoreLauncherWindow(!p.ok).catch(() => {});
      if (p.ok) void limitedEarlyWindowStep(p, slug, true);
      else void this.#handleFailure(p, true, slug, this.#idle, duringLoad);
      return;
    }
    void (async () => {
      const result = await limitedEarlyWindowStep(p, slug, true);
      if (!p.ok) sendOutcomeReport(p, true, slug, result);
    })();
  }

  #onDone(payload: unknown): void {
    const p = (payload ?? {}) as DonePayload;
    const pid = typeof p.pid === 'number' ? p.pid : null;
    if (p.ok && p.errorMessage === START_MESSAGE) {
      if (this.#intent === null) return;
      this.#confirmedPid = pid;
      if (pid !== null) this.#ready.delete(pid);
      const run: Run = { ...this.#intent, pid, startedAt: Date.now() };
      this.#register(run);
      this.#running = run;
      return;
    }
    const active = this.#running;
    const current = active !== null && active.pid === this.#confirmedPid;
    if (active === null || (active.pid !== null && active.pid !== pid)) {
      if (pid !== null) {
        const entry = this.#registry.get(pid);
        if (entry && !entry.finished) this.#endedBackgroundRun(p, entry.run.slug);
      }
      return;
    }
    this.#markFinished(active.pid);
    this.#running = null;
    if (!current) {
      this.#endedBackgroundRun(p, active.slug);
      return;
    }
    const slug = active.slug;
    const duringLoad = this.#duringLoad(slug, pid);
    if (pid !== null) this.#ready.delete(pid);
    const remembered = this.#generation;
    this.#intent = null;
    if (p.ok) {
      restoreLauncherWindow(false).catch(() => {});
      void limitedEarlyWindowStep(p, slug, true);
    } else {
      restoreLauncherWindow(true).catch(() => {});
      void this.#handleFailure(p, true, slug, () => this.#generation === remembered, duringLoad);
    }
  }

  #onGameReady(payload: unknown): void {
    const pid = (payload as { pid?: unknown } | null)?.pid;
    if (typeof pid === 'number' && this.runForPid(pid)) this.#ready.add(pid);
  }

  async start(): Promise<void> {
    if (this.#listening) return;
    this.#listening = true;
    try {
      this.#offDone = await listen('launcher://done', (p) => this.#onDone(p));
    } catch {
      this.#listening = false;
      return;
    }
    try {
      this.#offReady = await listen('launcher://game-ready', (p) => this.#onGameReady(p));
    } catch {
      this.#offDone();
      this.#offDone = null;
      this.#listening = false;
    }
  }

  stop(): void {
    this.#offDone?.();
    this.#offReady?.();
    this.#offDone = null;
    this.#offReady = null;
    this.#listening = false;
  }
}

export const gameRuns = new GameRuns();
