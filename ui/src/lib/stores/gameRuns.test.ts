import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';
import { classifyDoneEvent, crashCaughtReport, outcomeReport } from '../rules/gameRunRules';
import type { DonePayload, EarlyWindowStatus } from '../native/types';

let native: ScriptedNative;
let runs: typeof import('./gameRuns.svelte');
let visited: string[];
let earlyStatus: EarlyWindowStatus | 'hang';

const NV_EARLY = '# Problematic frame:\n# C  [libnvidia-glcore.so.535+0x1]\n\tat net.minecraftforge.fml.earlydisplay.DisplayWindow.start\n';

const started = (pid: number): DonePayload => ({ ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid });
const ended = (pid: number, over: Partial<DonePayload> = {}): DonePayload => ({
  ok: true,
  errorCode: null,
  errorMessage: null,
  pid,
  uptimeSec: 100,
  exitCode: '0',
  ...over
});
const crashed = (pid: number, over: Partial<DonePayload> = {}) =>
  ended(pid, { ok: false, errorCode: 'CLIENT_CRASHED', exitCode: '1', stderrTail: 'java.lang.OutOfMemoryError', ...over });

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  earlyStatus = { mode: 'off', trialSlug: null };
  native = new ScriptedNative({
    restore_launcher_window: () => null,
    report_failure: () => null,
    early_window_status: () => (earlyStatus === 'hang' ? new Promise(() => {}) : earlyStatus),
    early_window_set_mode: () => null
  });
  installNative(native);
  runs = await import('./gameRuns.svelte');
  visited = [];
  runs.gameRuns.setCrashNavigator((p) => visited.push(p));
  await runs.gameRuns.start();
});

afterEach(() => {
  vi.useRealTimers();
});

const done = (p: DonePayload) => native.emit('launcher://done', p);
const reports = () => native.argsOf('report_failure').map((a) => a.report as Record<string, unknown>);

async function launch(slug: string, pid: number, server: string | null = null) {
  runs.gameRuns.beginIntent(slug, `Сборка ${slug}`, server);
  done(started(pid));
  await settle();
}

describe('runs', () => {
  it('a started event without a pending intent sets no run', () => {
    done(started(5));
    expect(runs.gameRuns.running).toBeNull();
  });

  it('a started event turns the intent into the running game', async () => {
    await launch('alpha', 7, 'mc.example:25565');
    expect(runs.gameRuns.running).toMatchObject({ slug: 'alpha', title: 'Сборка alpha', server: 'mc.example:25565', pid: 7 });
    expect(runs.gameRuns.runForPid(7)?.slug).toBe('alpha');
  });

  it('a title defaults to the slug', async () => {
    runs.gameRuns.beginIntent('beta');
    done(started(8));
    expect(runs.gameRuns.running).toMatchObject({ title: 'beta', server: null });
  });

  it('a game that ends ok gives the window back without a report or navigation', async () => {
    await launch('alpha', 7);
    done(ended(7));
    await vi.runAllTimersAsync();
    expect(runs.gameRuns.running).toBeNull();
    expect(native.argsOf('restore_launcher_window')).toEqual([{ crashed: false }]);
    expect(native.count('report_failure')).toBe(0);
    expect(visited).toEqual([]);
  });

  it('a crash restores the window, reports once and opens the crash screen', async () => {
    await launch('alpha', 7);
    done(crashed(7, { crashFile: '/g/crash-reports/crash-1.txt' }));
    await vi.runAllTimersAsync();
    expect(native.argsOf('restore_launcher_window')).toEqual([{ crashed: true }]);
    expect(reports()).toEqual([
      {
        stage: 'CRASH',
        code: 'CRASH_OOM',
        phase: null,
        message: 'exit 1, проработала 100 с',
        detail: 'java.lang.OutOfMemoryError',
        serverSlug: 'alpha',
        claimedUsername: null
      }
    ]);
    expect(visited).toHaveLength(1);
    const url = new URL(visited[0] as string, 'http://h');
    expect(url.pathname).toBe('/error/crashed');
    expect(url.searchParams.get('slug')).toBe('alpha');
    expect(url.searchParams.get('pid')).toBe('7');
  });

  it('a crash while a new launch is pending is reported, but the window stays and no screen opens', async () => {
    await launch('alpha', 7);
    runs.gameRuns.beginIntent('beta');
    done(crashed(7));
    await vi.runAllTimersAsync();
    expect(native.count('report_failure')).toBe(1);
    expect(native.count('restore_launcher_window')).toBe(0);
    expect(visited).toEqual([]);
  });

  it('an older run that ends in the background while idle restores the window and routes its crash', async () => {
    await launch('alpha', 7);
    await launch('beta', 8);
    done(ended(8));
    await vi.runAllTimersAsync();
    done(crashed(7));
    await vi.runAllTimersAsync();
    expect(native.argsOf('restore_launcher_window')).toEqual([{ crashed: false }, { crashed: true }]);
    expect(visited).toHaveLength(1);
    expect(new URL(visited[0] as string, 'http://h').searchParams.get('slug')).toBe('alpha');
  });

  it('the end of an unknown pid is ignored', async () => {
    done(crashed(99));
    await vi.runAllTimersAsync();
    expect(native.calls.filter((c) => c.name !== 'early_window_status')).toEqual([]);
  });
});

describe('reports of an outcome', () => {
  it('a trial build crashing in the early display rolls back and says so', async () => {
    earlyStatus = { mode: 'trial', trialSlug: 'alpha' };
    await launch('alpha', 7);
    done(crashed(7, { uptimeSec: 5, stderrTail: NV_EARLY }));
    await vi.runAllTimersAsync();
    expect(native.argsOf('early_window_set_mode')).toEqual([{ mode: 'failed' }]);
    expect(String(reports()[0]?.message).endsWith('без заставки Forge: не помогло, вернули')).toBe(true);
    expect(new URL(visited[0] as string, 'http://h').searchParams.get('earlyWindow')).toBe('rolled-back');
  });

  it.each([
    ['uptime 10 s adds the launch environment', { uptimeSec: 10 }, true],
    ['uptime 40 s leaves it out', { uptimeSec: 40 }, false],
    ['uptime 40 s with an agent failure keeps it', { uptimeSec: 40, stderrTail: 'Failed to find Premain-Class' }, true],
    ['unknown uptime leaves it out', { uptimeSec: null }, false]
  ])('%s', async (_, over, included) => {
    await launch('alpha', 7);
    done(crashed(7, { launchEnv: 'java=17 gpu=x', ...over }));
    await vi.runAllTimersAsync();
    const message = String(reports()[0]?.message);
    expect(message.endsWith(', java=17 gpu=x')).toBe(included);
  });

  it('a crash after Stopping! is a shutdown crash', async () => {
    await launch('alpha', 7);
    done(crashed(7, { shutdownSec: 4, stderrTail: 'boom', exitCode: '' }));
    await vi.runAllTimersAsync();
    expect(reports()[0]).toMatchObject({
      code: 'CRASH_EXIT',
      phase: 'shutdown',
      message: 'exit ?, проработала 100 с, после Stopping! 4 с'
    });
  });

  it('names the mod Forge suspects and marks a kept trial', async () => {
    earlyStatus = { mode: 'kept', trialSlug: 'alpha' };
    await launch('alpha', 7);
    done(crashed(7, { stderrTail: 'Suspected Mod: Create (create)\nboom' }));
    await vi.runAllTimersAsync();
    expect(reports()[0]?.message).toBe('exit 1, проработала 100 с, Forge подозревает: Create (create), без заставки Forge');
  });

  it('a detail without a crash file keeps the last 3,900 characters', async () => {
    await launch('alpha', 7);
    const tail = 'a'.repeat(100) + 'b'.repeat(3900);
    done(crashed(7, { stderrTail: tail }));
    await vi.runAllTimersAsync();
    expect(reports()[0]?.detail).toBe('b'.repeat(3900));
  });

  it('the signed-in player goes with the report', async () => {
    const { session } = await import('./session.svelte');
    native.on('session_save', () => null);
    session.user = { login: 'l', uuid: 'u', username: 'Steve', accessToken: 'tok', clientToken: 'c', expire: 1 };
    await launch('alpha', 7);
    done(crashed(7));
    await vi.runAllTimersAsync();
    expect(reports()[0]?.claimedUsername).toBe('Steve');
    expect(native.argsOf('report_failure')[0]?.accessToken).toBe('tok');
  });

  it('tokens in the game’s output and the launcher’s message never reach a report', async () => {
    const secret = 'eyJhbGciOiJIUzI1NiJ9.payload-payload.signature42';
    await launch('alpha', 7);
    done(crashed(7, { stderrTail: `--accessToken ${secret}\njava.lang.OutOfMemoryError`, crashFile: '/g/c.txt', launchEnv: `token=${secret}`, uptimeSec: 3 }));
    await vi.runAllTimersAsync();
    const sent = JSON.stringify(reports());
    expect(sent).not.toContain(secret);
    expect(reports()[0]?.detail).toBe('--accessToken=<скрыто>\njava.lang.OutOfMemoryError');
    const failedStart = outcomeReport(
      { ok: false, errorCode: 'SPAWN_FAILED', errorMessage: `Bearer ${secret}`, stderrTail: `"refresh_token":"${secret}"` },
      false,
      'a',
      null,
      null
    );
    expect([failedStart.message, failedStart.detail]).toEqual(['Bearer=<скрыто>', '"refresh_token=<скрыто>"']);
    const caught = crashCaughtReport({ pid: 7, uptimeSec: 9, stderrTail: `access_token: ${secret}`, crashFile: null }, 'alpha', null);
    expect(caught.detail).toBe('access_token=<скрыто>');
  });

  it('a start that failed reports the launch error', () => {
    expect(outcomeReport({ ok: false, errorCode: null, errorMessage: 'нет java', stderrTail: '' }, false, 'alpha', null, null)).toEqual({
      stage: 'LAUNCH',
      code: 'UNKNOWN',
      message: 'нет java',
      detail: null,
      serverSlug: 'alpha',
      claimedUsername: null
    });
  });

  it('a hanging early-window status still opens the crash screen after 2 s', async () => {
    earlyStatus = 'hang';
    await launch('alpha', 7);
    done(crashed(7));
    await vi.advanceTimersByTimeAsync(1_999);
    expect(visited).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(visited).toHaveLength(1);
    expect(native.count('report_failure')).toBe(1);
  });
});

describe('registry limits', () => {
  it('keeps at most 16 finished runs', async () => {
    for (let pid = 1; pid <= 17; pid++) {
      await launch('s', pid);
      done(ended(pid));
    }
    await vi.runAllTimersAsync();
    expect(runs.gameRuns.runForPid(1)).toBeNull();
    expect(runs.gameRuns.runForPid(2)?.pid).toBe(2);
  });

  it('keeps at most 64 runs, dropping the oldest even when unfinished', async () => {
    for (let pid = 1; pid <= 65; pid++) await launch('s', pid);
    expect(runs.gameRuns.runForPid(1)).toBeNull();
    expect(runs.gameRuns.runForPid(2)?.pid).toBe(2);
  });
});

describe('intents', () => {
  it('aborting the current intent without a run clears it', async () => {
    const gen = runs.gameRuns.beginIntent('alpha');
    runs.gameRuns.abortIntent(gen);
    done(started(7));
    expect(runs.gameRuns.running).toBeNull();
  });

  it('an outdated generation is ignored', async () => {
    const old = runs.gameRuns.beginIntent('alpha');
    runs.gameRuns.beginIntent('beta');
    runs.gameRuns.abortIntent(old);
    done(started(7));
    expect(runs.gameRuns.running?.slug).toBe('beta');
  });

  it('aborting while an older game runs hands the intent back to that game', async () => {
    await launch('alpha', 7);
    const gen = runs.gameRuns.beginIntent('beta');
    runs.gameRuns.abortIntent(gen);
    done(crashed(7));
    await vi.runAllTimersAsync();
    // the run is current again: window back and crash screen
    expect(native.argsOf('restore_launcher_window')).toEqual([{ crashed: true }]);
    expect(visited).toHaveLength(1);
  });

  it('beginning an intent clears the game log', async () => {
    const log = await import('./mcLog.svelte');
    log.mcLog.receiveLine('x', 'stdout');
    log.mcLog.flush();
    runs.gameRuns.beginIntent('alpha');
    expect(log.mcLog.entries).toEqual([]);
  });
});

describe('classifyDoneEvent', () => {
  it.each([
    [{ ok: true, errorMessage: 'Клиент запущен', pid: 1 }, { launched: false, pid: null }, 'launched'],
    [{ ok: true, errorMessage: null, pid: 1 }, { launched: false, pid: null }, 'foreign'],
    [{ ok: false, errorMessage: null, pid: 2 }, { launched: true, pid: 1 }, 'foreign'],
    [{ ok: true, errorMessage: null, pid: 1 }, { launched: true, pid: 1 }, 'exited'],
    [{ ok: false, errorMessage: null, pid: 1 }, { launched: true, pid: null }, 'failed'],
    [{ ok: false, errorMessage: 'x', pid: null }, { launched: false, pid: null }, 'failed']
  ])('%j %j → %s', (p, caller, out) => {
    expect(classifyDoneEvent(p, caller)).toBe(out);
  });
});

describe('listening', () => {
  it('a second start does nothing while listening', async () => {
    await runs.gameRuns.start();
    expect(native.listening('launcher://done')).toBe(1);
  });

  it('a failed game-ready subscription removes the done subscription again', async () => {
    runs.gameRuns.stop();
    expect(native.listening('launcher://done')).toBe(0);
    native.refuseListen.add('launcher://game-ready');
    await runs.gameRuns.start();
    expect(native.listening('launcher://done')).toBe(0);
    native.refuseListen.clear();
    await runs.gameRuns.start();
    expect(native.listening('launcher://done')).toBe(1);
    expect(native.listening('launcher://game-ready')).toBe(1);
  });

  it('game-ready of a known run leaves duringLoad off while no build is enrolled', async () => {
    await launch('alpha', 7);
    native.emit('launcher://game-ready', { pid: 7 });
    done(crashed(7));
    await vi.runAllTimersAsync();
    expect(new URL(visited[0] as string, 'http://h').searchParams.get('during')).toBeNull();
  });
});
