import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, removeNative, ScriptedNative, settle } from '../../test/native';
import type { StoredSession } from '../native/types';

let native: ScriptedNative;
let sessionFile: string | null;
let s: typeof import('./session.svelte');

const NOW = 1_800_000_000_000;
const MIN = 60_000;

function session(minutesLeft: number, over: Partial<StoredSession> = {}): StoredSession {
  return { login: 'steve@x', uuid: 'u-1', username: 'Steve', accessToken: 'at-1', clientToken: 'ct-1', expire: NOW + minutesLeft * MIN, ...over };
}

async function load(handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  native = new ScriptedNative({
    session_load: () => sessionFile,
    session_save: (a) => {
      sessionFile = a.data as string;
      return null;
    },
    session_clear: () => {
      sessionFile = null;
      return null;
    },
    report_failure: () => null,
    invalidate_session: () => null,
    ...handlers
  });
  installNative(native);
  s = await import('./session.svelte');
}

const reports = () => native.argsOf('report_failure').map((a) => a.report as Record<string, unknown>);

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  vi.resetModules();
  localStorage.clear();
  sessionFile = null;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('parseUser', () => {
  beforeEach(() => load());
  it.each([
    ['a full record', JSON.stringify(session(20)), true],
    ['expire 0', JSON.stringify(session(20, { expire: 0 })), false],
    ['empty client token', JSON.stringify(session(20, { clientToken: '' })), false],
    ['a missing member', JSON.stringify({ ...session(20), uuid: undefined }), false],
    ['not JSON', '{oops', false],
    ['empty text', '', false]
  ])('%s', (_, text, valid) => {
    expect(s.parseUser(text) !== null).toBe(valid);
  });

  it('keeps exactly the six members', () => {
    expect(s.parseUser(JSON.stringify({ ...session(20), extra: 1 }))).toEqual(session(20));
  });
});

describe('restoreSession', () => {
  it('with 11 minutes left makes no network call and is fresh', async () => {
    sessionFile = JSON.stringify(session(11));
    await load();
    expect(await s.session.restore()).toBe('fresh');
    expect(native.count('refresh_session')).toBe(0);
    expect(s.session.user).toEqual(session(11));
  });

  it('with 9 minutes left renews the session', async () => {
    sessionFile = JSON.stringify(session(9));
    await load({
      refresh_session: () => ({
        kind: 'Success',
        data: { uuid: '', username: 'Steve2', accessToken: 'at-2', clientToken: 'ct-2', expire: NOW + 15 * MIN }
      })
    });
    expect(await s.session.restore()).toBe('refreshed');
    expect(native.argsOf('refresh_session')).toEqual([{ accessToken: 'at-1', clientToken: 'ct-1', username: 'Steve' }]);
    const renewed = { ...session(15), username: 'Steve2', accessToken: 'at-2', clientToken: 'ct-2' };
    expect(s.session.user).toEqual(renewed);
    expect(JSON.parse(sessionFile ?? 'null')).toEqual(renewed);
    expect(native.count('session_save')).toBe(1);
    expect(localStorage.getItem(s.LAST_USER_KEY)).toBe('Steve2');
  });

  it('a forced restore renews even a fresh session', async () => {
    sessionFile = JSON.stringify(session(60));
    await load({ refresh_session: () => ({ kind: 'Success', data: { accessToken: '', clientToken: 'x' } }) });
    expect(await s.session.restore(true)).toBe('unconfirmed');
    expect(s.session.user).toEqual(session(60));
  });

  it('a network failure keeps the player signed in', async () => {
    sessionFile = JSON.stringify(session(1));
    await load({
      refresh_session: () => {
        throw new Error('Нет связи с сервером: connection refused');
      }
    });
    expect(await s.session.restore()).toBe('unconfirmed');
    expect(s.session.user).toEqual(session(1));
    expect(await s.session.ensureSignedIn()).toBe(true);
  });

  it.each([
    ['with blanks after the message', 'Сессия отозвана   ', 'Сессия отозвана'],
    ['with a blank message', '   ', null]
  ])('an Error answer %s signs the player out', async (_, message, reason) => {
    sessionFile = JSON.stringify(session(1));
    localStorage.setItem('cv.launcher.lastUser', 'Steve');
    await load({ refresh_session: () => ({ kind: 'Error', data: { message } }) });
    expect(await s.session.restore()).toBe('rejected');
    expect(s.session.rejectReason).toBe(reason);
    expect(s.session.user).toBeNull();
    expect(sessionFile).toBeNull();
    expect(localStorage.getItem('cv.launcher.lastUser')).toBeNull();
  });

  it('an unexpected kind counts as unconfirmed', async () => {
    sessionFile = JSON.stringify(session(1));
    await load({ refresh_session: () => ({ kind: 'NeedsTwoFactor' }) });
    expect(await s.session.restore()).toBe('unconfirmed');
  });

  it('two restores started at once make one refresh_session call', async () => {
    sessionFile = JSON.stringify(session(1));
    let release: (v: unknown) => void = () => {};
    await load({ refresh_session: () => new Promise((r) => (release = r)) });
    const a = s.session.restore();
    const b = s.session.restore(true);
    await settle();
    release({ kind: 'Success', data: { accessToken: 'n', clientToken: 'c', expire: NOW + 15 * MIN } });
    expect(await a).toBe('refreshed');
    expect(await b).toBe('refreshed');
    expect(native.count('refresh_session')).toBe(1);
    expect(await s.session.restore()).toBe('fresh');
  });

  it('no session anywhere while a last user is remembered reports it missing once', async () => {
    localStorage.setItem('cv.launcher.lastUser', 'Steve');
    await load();
    expect(await s.session.restore()).toBe('absent');
    expect(await s.session.restore()).toBe('absent');
    expect(reports()).toEqual([
      {
        stage: 'AUTH',
        code: 'SESSION_MISSING',
        message: 'Сохранённый вход пропал без выхода и без отказа сервера',
        claimedUsername: 'Steve'
      }
    ]);
    expect(native.argsOf('report_failure')[0]?.accessToken).toBeNull();
  });

  it('an unreadable session file is reported with the remembered user, and the absent restore sends nothing more', async () => {
    localStorage.setItem('cv.launcher.lastUser', 'Steve');
    await load({
      session_load: () => {
        throw new Error('DECRYPT_FAILED: ключ не подходит');
      }
    });
    expect(await s.session.restore()).toBe('absent');
    expect(reports()).toEqual([{ stage: 'AUTH', code: 'SESSION_DECRYPT_FAILED', message: 'DECRYPT_FAILED: ключ не подходит', claimedUsername: 'Steve' }]);
    expect(localStorage.getItem('cv.launcher.lastUser')).toBeNull();
  });

  it('another load failure is SESSION_LOAD_FAILED', async () => {
    await load({
      session_load: () => {
        throw new Error('read /x: отказано');
      }
    });
    await s.session.restore();
    expect(reports()[0]?.code).toBe('SESSION_LOAD_FAILED');
    expect(reports()[0]?.claimedUsername).toBeNull();
  });

  it('migrates an old session from local storage into the empty session file', async () => {
    localStorage.setItem('cv.launcher.session', JSON.stringify(session(30)));
    await load();
    expect(await s.session.restore()).toBe('fresh');
    expect(JSON.parse(sessionFile ?? 'null')).toEqual(session(30));
    expect(localStorage.getItem('cv.launcher.session')).toBeNull();
    expect(s.session.user).toEqual(session(30));
  });

  it('an invalid old session is dropped', async () => {
    localStorage.setItem('cv.launcher.session', '{"login":"x"}');
    await load();
    expect(await s.session.restore()).toBe('absent');
    expect(localStorage.getItem('cv.launcher.session')).toBeNull();
    expect(native.count('session_save')).toBe(0);
  });

  it('a failed save keeps the session in memory and reports it with its token', async () => {
    sessionFile = JSON.stringify(session(30));
    await load({
      session_save: () => {
        throw new Error('write /x: нет места');
      }
    });
    expect(await s.session.restore()).toBe('fresh');
    await settle();
    expect(s.session.user).toEqual(session(30));
    expect(reports()).toEqual([{ stage: 'AUTH', code: 'SESSION_SAVE_FAILED', message: 'write /x: нет места' }]);
    expect(native.argsOf('report_failure')[0]?.accessToken).toBe('at-1');
  });
});

describe('sign-out', () => {
  it('log out without a session calls no invalidate_session and still clears the file', async () => {
    sessionFile = 'something';
    await load();
    await s.session.logOut();
    expect(native.count('invalidate_session')).toBe(0);
    expect(native.count('session_clear')).toBe(1);
  });

  it('log out with a session invalidates it at the server', async () => {
    await load();
    s.session.user = session(30);
    await settle();
    s.session.pendingSignIn = { login: 'a', password: 'b' };
    await s.session.logOut();
    expect(native.argsOf('invalidate_session')).toEqual([{ accessToken: 'at-1', clientToken: 'ct-1' }]);
    expect(s.session.user).toBeNull();
    expect(s.session.pendingSignIn).toBeNull();
    expect(sessionFile).toBeNull();
  });

  it('forgetting locally leaves the session in memory', async () => {
    await load();
    s.session.user = session(30);
    await settle();
    await s.session.forgetLocally();
    expect(s.session.user).toEqual(session(30));
    expect(sessionFile).toBeNull();
    expect(localStorage.getItem('cv.launcher.lastUser')).toBeNull();
  });

  it('a failing clear is only a warning', async () => {
    await load({
      session_clear: () => {
        throw new Error('remove /x: занято');
      }
    });
    await expect(s.session.signOutLocally()).resolves.toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith('session_clear failed:', expect.any(Error));
  });
});

describe('write-through', () => {
  it('setting the user persists it; clearing it clears the file', async () => {
    await load();
    s.session.user = session(30);
    await settle();
    expect(JSON.parse(sessionFile ?? 'null')).toEqual(session(30));
    s.session.user = null;
    await settle();
    expect(sessionFile).toBeNull();
  });

  it('outside the launcher the session lives in local storage', async () => {
    await load();
    removeNative();
    s.session.user = session(30);
    await settle();
    expect(JSON.parse(localStorage.getItem('cv.launcher.session') ?? 'null')).toEqual(session(30));
    expect(native.calls).toEqual([]);
    s.session.user = null;
    await settle();
    expect(localStorage.getItem('cv.launcher.session')).toBeNull();
  });

  it('outside the launcher a stored session is read back from local storage', async () => {
    removeNative();
    localStorage.setItem('cv.launcher.session', JSON.stringify(session(30)));
    s = await import('./session.svelte');
    expect(await s.session.restore()).toBe('fresh');
    expect(s.session.user).toEqual(session(30));
  });
});

describe('periodic check', () => {
  it('renews a session that runs short, every 5 minutes', async () => {
    sessionFile = JSON.stringify(session(19));
    await load({
      refresh_session: () => ({ kind: 'Success', data: { accessToken: 'n', clientToken: 'c', expire: NOW + 100 * MIN } })
    });
    await s.session.restore();
    s.session.startPeriodicCheck();
    s.session.startPeriodicCheck();
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(native.count('refresh_session')).toBe(0);
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(native.count('refresh_session')).toBe(1);
    s.session.stopPeriodicCheck();
    await vi.advanceTimersByTimeAsync(200 * MIN);
    expect(native.count('refresh_session')).toBe(1);
  });
});
