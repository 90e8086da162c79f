// The uninstaller's state and actions. One store for the page's whole life: leaving the route
// and coming back keeps the step, the scan and the choices.

import { errorText, windowOps, type Unlisten } from '../native/bridge';
import { listen, uninstallCancel, uninstallFindBlockers, uninstallKillBlockers, uninstallRun, uninstallScan } from '../native/commands';
import { session } from '../stores/session.svelte';
import { appendLog, buildOptions, commentToSend, readScan, runKeys, type Option, type Scan, type Step } from '../rules/uninstallRules';
import type { Blocker, UninstallLogEntry, UninstallProgressPayload, UninstallRunResult } from '../native/types';

export interface UninstallState {
  step: Step;
  scan: Scan | null;
  scanError: string | null;
  options: Option[];
  reason: string | null;
  comment: string;
  progress: number;
  current: string;
  filesDone: number;
  filesTotal: number;
  log: UninstallLogEntry[];
  result: UninstallRunResult | null;
}

export const uninstallState: UninstallState = $state({
  step: 1,
  scan: null,
  scanError: null,
  options: [],
  reason: null,
  comment: '',
  progress: 0,
  current: '',
  filesDone: 0,
  filesTotal: 0,
  log: [],
  result: null
});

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

let scanning: Promise<void> | null = null;

/** Entering the screen: measures the installation once per page life. */
export function enterScreen(): Promise<void> {
  const s = uninstallState;
  if (s.scan !== null) return Promise.resolve();
  if (!scanning) {
    scanning = uninstallScan()
      .then((raw) => {
        const scan = readScan(raw);
        s.scan = scan;
        s.options = buildOptions(scan);
        s.scanError = null;
      })
      .catch((e) => {
        s.scanError = errorText(e);
      })
      .finally(() => {
        scanning = null;
      });
  }
  return scanning;
}

export function closeWindow(): void {
  windowOps.close().catch(() => {});
}

export function toggleOption(key: string): void {
  const o = uninstallState.options.find((x) => x.key === key);
  if (o && !o.required) o.selected = !o.selected;
}

export function chooseReason(code: string): void {
  uninstallState.reason = uninstallState.reason === code ? null : code;
}

export function skipReason(): void {
  uninstallState.reason = null;
  uninstallState.comment = '';
  uninstallState.step = 4;
}

export function cancelRun(): void {
  uninstallCancel().catch(() => {});
}

/**
 * One run, started each time step 4 is shown: listens to the three events and calls the run.
 * Answers the teardown that removes the listeners (also those that register late).
 */
export function startRun(onLog?: () => void): () => void {
  const s = uninstallState;
  s.progress = 0;
  s.current = '';
  s.filesDone = 0;
  s.filesTotal = 0;
  s.log = [];
  s.result = null;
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
      s.progress = num(o.percent);
      s.current = typeof o.current === 'string' ? o.current : '';
      s.filesDone = num(o.filesDone);
      s.filesTotal = num(o.filesTotal);
    })
  );
  keep(
    listen('uninstaller://log', (p) => {
      const o: Partial<UninstallLogEntry> = p ?? {};
      s.log = appendLog(s.log, { level: String(o.level ?? ''), msg: String(o.msg ?? '') });
      onLog?.();
    })
  );
  keep(
    listen('uninstaller://done', (p) => {
      const r = readResult(p);
      s.result = r;
      s.step = r.ok ? 5 : 6;
    })
  );

  void (async () => {
    const keys = runKeys(s.options);
    if (keys.includes('auth')) await session.forgetLocally().catch(() => {});
    try {
      await uninstallRun({ keys, reason: s.reason, comment: commentToSend(s.comment) });
    } catch (e) {
      s.result = { ok: false, errorCode: null, errorMessage: errorText(e), freedBytes: 0, elapsedSec: 0, lockedPath: null };
      s.step = 6;
    }
  })();

  return () => {
    left = true;
    for (const off of offs) off();
    offs.length = 0;
  };
}

export async function findBlockers(): Promise<Blocker[]> {
  try {
    const list = await uninstallFindBlockers();
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export async function killBlockers(): Promise<void> {
  await uninstallKillBlockers().catch(() => {});
  uninstallState.step = 4;
}
