// Sends failure reports to the backend through the native side, keeping the
// same report from going out twice while several places notice one failure.
// Never blocks and never rejects: callers get true (delivered) or false.

import { hasNativeBridge } from '../native/bridge';
import { reportFailure } from '../native/commands';
import { lastPathPart } from '../rules/gameRunRules';
import type { FailureReport } from '../native/types';

const SENT_WINDOW_MS = 60_000;
const FAILED_WINDOW_MS = 10_000;

interface Recent {
  until: number;
  sent: Promise<boolean>;
}

function reportKey(report: FailureReport, dedupSuffix?: string | null): string {
  const part = (v: string | null | undefined) => v ?? '';
  return [part(report.stage), part(report.code), part(report.phase), part(report.serverSlug), part(report.message), part(dedupSuffix)].join('|');
}

export function crashKey(pid: number | null | undefined, crashFile: string): string {
  return `${pid ?? '?'}|${lastPathPart(crashFile).toLowerCase()}`;
}

class FailureReports {
  #recent = new Map<string, Recent>();
  #crashChains = new Map<string, Promise<boolean>>();

  /** Sends one report unless the same one went out within its window. */
  send(report: FailureReport, accessToken?: string | null, dedupSuffix?: string | number | null): Promise<boolean> {
    if (!hasNativeBridge()) return Promise.resolve(false);
    const key = reportKey(report, dedupSuffix === undefined || dedupSuffix === null ? null : String(dedupSuffix));
    const now = Date.now();
    for (const [k, entry] of this.#recent) {
      if (entry.until <= now) this.#recent.delete(k);
    }
    const existing = this.#recent.get(key);
    if (existing) return existing.sent;

    const sent: Promise<boolean> = reportFailure(report, accessToken).then(
      () => true,
      () => false
    );
    const entry: Recent = { until: now + SENT_WINDOW_MS, sent };
    this.#recent.set(key, entry);
    void sent.then((ok) => {
      if (!ok && this.#recent.get(key)?.sent === sent) entry.until = Date.now() + FAILED_WINDOW_MS;
    });
    return sent;
  }

  /**
   * Runs the send action unless a send for the same crash file has already been
   * delivered; sends for one crash file run one after another.
   */
  oncePerCrashFile(pid: number | null | undefined, crashFile: string | null | undefined, send: () => Promise<boolean>): Promise<boolean> {
    if (!crashFile) return send();
    const key = crashKey(pid, crashFile);
    const last = this.#crashChains.get(key) ?? Promise.resolve(false);
    const chained = last.then((delivered) => (delivered ? true : send().catch(() => false)));
    this.#crashChains.set(key, chained);
    return chained;
  }
}

export const failureReport = new FailureReports();
