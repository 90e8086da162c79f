// The uninstaller's state and actions. One store for the page's whole life: leaving the route
// and coming back keeps the step, the scan and the choices.

import { errorText, windowOps, type Unlisten } from '../native/bridge';
import { listen, uninstallCancel, uninstallFindBlockers, uninstallKillBlockers, uninstallRun, uninstallScan } from '../native/commands';
import { session } from '../stores/session.svelte';
import { appendLog, buildOptions, commentToSend, readScan, runKeys, type Option, type Scan, type Step } from '../rules/uninstallRules';
import type { Blocker, UninstallLogEntry, UninstallProgressPayload, UninstallRunResult } from '../native/types';

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

function readResult(v: unknown): UninstallRunResult {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return {
    ok: o.ok === true,
    errorCode: strOrNull(o.errorCode),
    errorMessage: strOrNull(o.errorMessage),
    freedBytes: num(o.freedBytes),
    elapsedSec: num(o.elapsedSec),
    lockedPath: strOrNull(o.lockedPath)
  };
}

/** The uninstaller for the page's whole life; `uninstall` is its one instance. */
class UninstallScreen {
  step = $state<Step>(1);
  scan = $state<Scan | null>(null);
  scanError = $state<string | null>(null);
  options = $state<Option[]>([]);
  reason = $state<string | null>(null);
  comment = $state('');
  progress = $state(0);
  current = $state('');
  filesDone = $state(0);
  filesTotal = $state(0);
  log = $state<UninstallLogEntry[]>([]);
  result = $state<UninstallRunResult | null>(null);

  #scanning: Promise<void> | null = null;

  /** Entering the screen: measures the installation once per page life. */
  enterScreen(): Promise<void> {
    if (this.scan !== null) return Promise.resolve();
    if (!this.#scanning) {
      this.#scanning = uninstallScan()
        .then((raw) => {
          const scan = readScan(raw);
          this.scan = scan;
          this.options = buildOptions(scan);
          this.scanError = null;
        })
        .catch((e) => {
          this.scanError = errorText(e);
        })
        .finally(() => {
          this.#scanning = null;
        });
    }
    return this.#scanning;
  }

  closeWindow(): void {
    windowOps.close().catch(() => {});
  }

  toggleOption(key: string): void {
    const o = this.options.find((x) => x.key === key);
    if (o && !o.required) o.selected = !o.selected;
  }

  chooseReason(code: string): void {
    this.reason = this.reason === code ? null : code;
  }

  skipReason(): void {
    this.reason = null;
    this.comment = '';
    this.step = 4;
  }

  cancelRun(): void {
    uninstallCancel().catch(() => {});
  }

  /**
   * One run, started each time step 4 is shown: listens to the three events and calls the run.
   * Answers the teardown that removes the listeners (also those that register late).
   */
  startRun(onLog?: () => void): () => void {
    this.progress = 0;
    this.current = '';
    this.filesDone = 0;
    this.filesTotal = 0;
    this.log = [];
    this.result = null;
    let left = false;
    const offs: Unlisten[] = [];
    // A refused subscription leaves that part of the screen still.
    const keep = (p: Promise<Unlisten>) =>
      void p.then(
        (off) => {
          if (left) off();
          else offs.push(off);
        },
        () => {}
      );
    keep(
      listen('uninstaller://progress', (p) => {
        const o: Partial<UninstallProgressPayload> = p ?? {};
        this.progress = num(o.percent);
        this.current = typeof o.current === 'string' ? o.current : '';
        this.filesDone = num(o.filesDone);
        this.filesTotal = num(o.filesTotal);
      })
    );
    keep(
      listen('uninstaller://log', (p) => {
        const o: Partial<UninstallLogEntry> = p ?? {};
        this.log = appendLog(this.log, { level: String(o.level ?? ''), msg: String(o.msg ?? '') });
        onLog?.();
      })
    );
    keep(
      listen('uninstaller://done', (p) => {
        const r = readResult(p);
        this.result = r;
        this.step = r.ok ? 5 : 6;
      })
    );

    void (async () => {
      const keys = runKeys(this.options);
      if (keys.includes('auth')) await session.forgetLocally().catch(() => {});
      try {
        await uninstallRun({ keys, reason: this.reason, comment: commentToSend(this.comment) });
      } catch (e) {
        this.result = { ok: false, errorCode: null, errorMessage: errorText(e), freedBytes: 0, elapsedSec: 0, lockedPath: null };
        this.step = 6;
      }
    })();

    return () => {
      left = true;
      for (const off of offs) off();
      offs.length = 0;
    };
  }

  async findBlockers(): Promise<Blocker[]> {
    try {
      const list = await uninstallFindBlockers();
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  async killBlockers(): Promise<void> {
    await uninstallKillBlockers().catch(() => {});
    this.step = 4;
  }
}

export const uninstall = new UninstallScreen();
