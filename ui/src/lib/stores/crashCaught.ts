// A crash report written while the game goes on (a mod caught the crash):
// report it once per crash file. The screen change comes with the game's exit.

import { type Unlisten } from '../native/bridge';
import { listen } from '../native/commands';
import { crashCaughtReport } from '../rules/gameRunRules';
import { failureReport } from './failureReport';
import { gameRuns } from './gameRuns.svelte';
import { session } from './session.svelte';
import type { CrashCaughtPayload } from '../native/types';

class CrashCaught {
  #registered = false;
  #off: Unlisten | null = null;

  #onCrashCaught(payload: unknown): Promise<boolean> | null {
    const p = (payload ?? {}) as CrashCaughtPayload;
    const pid = typeof p.pid === 'number' ? p.pid : null;
    const run = gameRuns.runForPid(pid);
    if (!run || (run.pid !== null && run.pid !== pid)) return null;
    const user = session.user;
    const report = crashCaughtReport(p, run.slug, user?.username ?? null);
    return failureReport.oncePerCrashFile(pid, p.crashFile, () => failureReport.send(report, user?.accessToken ?? null, pid));
  }

  async start(): Promise<void> {
    if (this.#registered) return;
    this.#registered = true;
    try {
      this.#off = await listen('launcher://crash-caught', (payload) => void this.#onCrashCaught(payload));
    } catch {
      this.#registered = false;
    }
  }

  stop(): void {
    this.#off?.();
    this.#off = null;
    this.#registered = false;
  }
}

export const crashCaught = new CrashCaught();
