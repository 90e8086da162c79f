// Sends failure reports to the backend through the native side, keeping the
// same report from going out twice while several places notice one failure.
// Never blocks and never rejects: callers get true (delivered) or false.

import { hasNativeBridge } from '../native/bridge';
import { reportFailure } from '../native/commands';
import type { FailureReport } from '../native/types';

const SENT_WINDOW_MS = 60_000;
const FAILED_WINDOW_MS = 10_000;

interface Recent {
  until: number;
  sent: Promise<boolean>;
}

const recent = new Map<string, Recent>();
const crashChains = new Map<string, Promise<boolean>>();

function reportKey(report: FailureReport, dedupSuffix?: string | null): string {
  const part = (v: string | null | undefined) => v ?? '';
  return [part(report.stage), part(report.code), part(report.phase), part(report.serverSlug), part(report.message), part(dedupSuffix)].join('|');
}

/** The last component of a path, split at every slash and backslash. */
export function lastPathPart(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

export function crashKey(pid: number | null | undefined, crashFile: string): string {
  return `${pid ?? '?'}|${lastPathPart(crashFile).toLowerCase()}`;
}

/** Sends one report unless the same one went out within its window. */
export function sendReport(report: FailureReport, accessToken?: string | null, dedupSuffix?: string | number | null): Promise<boolean> {
  if (!hasNativeBridge()) return Promise.resolve(false);
  const key = reportKey(report, dedupSuffix === undefined || dedupSuffix === null ? null : String(dedupSuffix));
  const now = Date.now();
  for (const [k, entry] of recent) {
    if (entry.until <= now) recent.delete(k);
  }
  const existing = recent.get(key);
  if (existing) return existing.sent;

  const sent: Promise<boolean> = reportFailure(report, accessToken).then(
    () => true,
    () => false
  );
  const entry: Recent = { until: now + SENT_WINDOW_MS, sent };
  recent.set(key, entry);
  void sent.then((ok) => {
    if (!ok && recent.get(key)?.sent === sent) entry.until = Date.now() + FAILED_WINDOW_MS;
  });
  return sent;
}

/**
 * Runs the send action unless a send for the same crash file has already been
 * delivered; sends for one crash file run one after another.
 */
export function oncePerCrashFile(pid: number | null | undefined, crashFile: string | null | undefined, send: () => Promise<boolean>): Promise<boolean> {
  if (!crashFile) return send();
  const key = crashKey(pid, crashFile);
  const last = crashChains.get(key) ?? Promise.resolve(false);
  const chained = last.then((delivered) => (delivered ? true : send().catch(() => false)));
  crashChains.set(key, chained);
  return chained;
}
