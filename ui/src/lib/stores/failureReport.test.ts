import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, removeNative, ScriptedNative, settle } from '../../test/native';
import type { FailureReport } from '../native/types';

let native: ScriptedNative;
let fr: typeof import('./failureReport');
let accept: boolean;

const report: FailureReport = { stage: 'CRASH', code: 'CRASH_OOM', phase: null, message: 'm', detail: 'd1', serverSlug: 'alpha' };

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  accept = true;
  native = new ScriptedNative({
    report_failure: () => {
      if (!accept) throw new Error('отчёт не принят');
      return null;
    }
  });
  installNative(native);
  fr = await import('./failureReport');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('send', () => {
  it('sends the same report once within 60 s after a delivery; both callers get true', async () => {
    const a = fr.failureReport.send(report, 'tok');
    const b = fr.failureReport.send({ ...report, detail: 'другая подробность', claimedUsername: 'x' }, 'tok');
    expect(await a).toBe(true);
    expect(await b).toBe(true);
    vi.advanceTimersByTime(59_000);
    expect(await fr.failureReport.send(report)).toBe(true);
    expect(native.count('report_failure')).toBe(1);
    vi.advanceTimersByTime(1_000);
    await fr.failureReport.send(report);
    expect(native.count('report_failure')).toBe(2);
  });

  it('tries a failed report again 10 s after the failure', async () => {
    accept = false;
    expect(await fr.failureReport.send(report)).toBe(false);
    vi.advanceTimersByTime(9_000);
    expect(await fr.failureReport.send(report)).toBe(false);
    expect(native.count('report_failure')).toBe(1);
    vi.advanceTimersByTime(2_000);
    accept = true;
    expect(await fr.failureReport.send(report)).toBe(true);
    expect(native.count('report_failure')).toBe(2);
  });

  it.each([
    ['stage', { stage: 'LAUNCH' }],
    ['code', { code: 'CRASH_RAM' }],
    ['phase', { phase: 'shutdown' }],
    ['server', { serverSlug: 'beta' }],
    ['message', { message: 'другое' }]
  ])('a different %s is another report', async (_, change) => {
    await fr.failureReport.send(report);
    await fr.failureReport.send({ ...report, ...change });
    expect(native.count('report_failure')).toBe(2);
  });

  it('the de-duplication suffix separates reports', async () => {
    await fr.failureReport.send(report, null, 41);
    await fr.failureReport.send(report, null, 42);
    await fr.failureReport.send(report, null, 42);
    expect(native.count('report_failure')).toBe(2);
  });

  it('sends the report and token as given', async () => {
    await fr.failureReport.send({ stage: 'AUTH', code: 'SESSION_MISSING' });
    expect(native.argsOf('report_failure')).toEqual([{ report: { stage: 'AUTH', code: 'SESSION_MISSING' }, accessToken: null }]);
  });

  it('outside the launcher answers false and calls nothing', async () => {
    removeNative();
    expect(await fr.failureReport.send(report)).toBe(false);
    expect(native.calls).toEqual([]);
  });
});

describe('oncePerCrashFile', () => {
  it.each([
    ['C:\\Game\\crash-reports\\Crash-2024.TXT', '/home/p/game/crash-reports/crash-2024.txt'],
    ['crash.txt', 'a\\b/crash.txt']
  ])('%s and %s share one crash key', (a, b) => {
    expect(fr.crashKey(7, a)).toBe(fr.crashKey(7, b));
  });

  it('uses "?" for an unknown process', () => {
    expect(fr.crashKey(null, '/x/c.txt')).toBe('?|c.txt');
  });

  it('a second send runs only after the first failed', async () => {
    const outcomes = [false, true, true];
    let runs = 0;
    const send = () => Promise.resolve(outcomes[runs++] as boolean);
    const first = fr.failureReport.oncePerCrashFile(7, '/x/crash.txt', send);
    const second = fr.failureReport.oncePerCrashFile(7, '/x/crash.txt', send);
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(await fr.failureReport.oncePerCrashFile(7, '/y/CRASH.txt', send)).toBe(true);
    expect(runs).toBe(2);
  });

  it('a delivered first send stops the second', async () => {
    let runs = 0;
    const send = () => {
      runs++;
      return Promise.resolve(true);
    };
    await fr.failureReport.oncePerCrashFile(7, 'c.txt', send);
    await fr.failureReport.oncePerCrashFile(7, 'c.txt', send);
    expect(runs).toBe(1);
  });

  it('without a crash file always runs the send', async () => {
    let runs = 0;
    const send = () => {
      runs++;
      return Promise.resolve(true);
    };
    await fr.failureReport.oncePerCrashFile(7, null, send);
    await fr.failureReport.oncePerCrashFile(7, '', send);
    await settle();
    expect(runs).toBe(2);
  });
});
