// The signed-in session of the interface: restore at start, renewal when time
// runs short, sign-out, and persistence through the native session file
// (local storage only when the page runs outside the launcher).

import { errorText, hasNativeBridge } from '../native/bridge';
import { invalidateSession, refreshSession, sessionClear, sessionLoad, sessionSave } from '../native/commands';
import { failureReport } from './failureReport';
import { readKey, removeKey, writeKey } from './storage';
import type { LoginResult, StoredSession } from '../native/types';

const SESSION_KEY = 'cv.launcher.session';
export const LAST_USER_KEY = 'cv.launcher.lastUser';
const RENEW_BEFORE_MS = 600_000;
const CHECK_EVERY_MS = 300_000;

export type RestoreOutcome = 'absent' | 'fresh' | 'refreshed' | 'rejected' | 'unconfirmed';

export interface PendingSignIn {
  login: string;
  password: string;
}

let writeThroughOff = false;

class SessionState {
  #user = $state.raw<StoredSession | null>(null);
  /** The server's reason for refusing the stored session, shown once by the sign-in screen. */
  rejectReason = $state.raw<string | null>(null);
  /** The login and password waiting for their one-time code. */
  pendingSignIn = $state.raw<PendingSignIn | null>(null);

  get user(): StoredSession | null {
    return this.#user;
  }

  /** A new user is written to the session file at once; null clears it. */
  set user(next: StoredSession | null) {
    const before = this.#user;
    this.#user = next;
    if (writeThroughOff || (next === null && before === null)) return;
    if (next) void saveSession(next);
    else void clearStoredSession();
  }
}

export const sessionState = new SessionState();

function setUserQuietly(session: StoredSession | null): void {
  writeThroughOff = true;
  try {
    sessionState.user = session;
  } finally {
    writeThroughOff = false;
  }
}

/** A stored session text as a session, or null when any of the six members is missing or empty. */
export function parseUser(text: string | null | undefined): StoredSession | null {
  if (!text) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (e) {
    console.warn('parseUser failed:', e);
    return null;
  }
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const keys = ['login', 'uuid', 'username', 'accessToken', 'clientToken', 'expire'] as const;
  for (const k of keys) if (!r[k]) return null;
  return {
    login: r.login as string,
    uuid: r.uuid as string,
    username: r.username as string,
    accessToken: r.accessToken as string,
    clientToken: r.clientToken as string,
    expire: r.expire as number
  };
}

export function countsAsSignedIn(outcome: RestoreOutcome): boolean {
  return outcome === 'fresh' || outcome === 'refreshed' || outcome === 'unconfirmed';
}

async function saveSession(session: StoredSession): Promise<void> {
  if (!hasNativeBridge()) {
    writeKey(SESSION_KEY, JSON.stringify(session));
    return;
  }
  try {
    await sessionSave(session);
    writeKey(LAST_USER_KEY, session.username);
  } catch (e) {
    console.warn('session_save failed:', e);
    void failureReport.send({ stage: 'AUTH', code: 'SESSION_SAVE_FAILED', message: errorText(e) }, session.accessToken);
  }
}

async function clearStoredSession(): Promise<void> {
  if (!hasNativeBridge()) {
    removeKey(SESSION_KEY);
    return;
  }
  try {
    await sessionClear();
  } catch (e) {
    console.warn('session_clear failed:', e);
  }
}

async function loadStoredSession(): Promise<StoredSession | null> {
  if (!hasNativeBridge()) return parseUser(readKey(SESSION_KEY));
  let session: StoredSession | null = null;
  try {
    const text = await sessionLoad();
    session = text ? parseUser(text) : null;
  } catch (e) {
    console.warn('session_load failed:', e);
    const lastUser = readKey(LAST_USER_KEY);
    removeKey(LAST_USER_KEY);
    const message = errorText(e);
    void failureReport.send({
      stage: 'AUTH',
      code: message.includes('DECRYPT_FAILED:') ? 'SESSION_DECRYPT_FAILED' : 'SESSION_LOAD_FAILED',
      message,
      claimedUsername: lastUser
    });
  }
  if (session) return session;

  // Older versions kept the session in local storage: move it into the session file once.
  const legacy = readKey(SESSION_KEY);
  removeKey(SESSION_KEY);
  const migrated = parseUser(legacy);
  if (!migrated) return null;
  await saveSession(migrated);
  return migrated;
}

function keepOld(session: StoredSession): void {
  if (sessionState.user !== session) setUserQuietly(session);
}

async function restore(force: boolean): Promise<RestoreOutcome> {
  const session = sessionState.user ?? (await loadStoredSession());
  if (!session) {
    const lastUser = readKey(LAST_USER_KEY);
    if (lastUser) {
      removeKey(LAST_USER_KEY);
      void failureReport.send({
        stage: 'AUTH',
        code: 'SESSION_MISSING',
        message: 'Сохранённый вход пропал без выхода и без отказа сервера',
        claimedUsername: lastUser
      });
    }
    return 'absent';
  }
  if (!force && session.expire - Date.now() >= RENEW_BEFORE_MS) {
    sessionState.user = session;
    return 'fresh';
  }
  let answer: LoginResult;
  try {
    answer = await refreshSession(session.accessToken, session.clientToken, session.username);
  } catch (e) {
    console.warn('restoreSession refresh failed:', e);
    keepOld(session);
    return 'unconfirmed';
  }
  const data = (answer?.data ?? {}) as Record<string, unknown>;
  if (answer?.kind === 'Success') {
    const accessToken = typeof data.accessToken === 'string' ? data.accessToken : '';
    const clientToken = typeof data.clientToken === 'string' ? data.clientToken : '';
    if (!accessToken || !clientToken) {
      console.warn('restoreSession: успешный ответ без токенов — сессию оставляем');
      keepOld(session);
      return 'unconfirmed';
    }
    const renewed: StoredSession = {
      login: session.login,
      uuid: (typeof data.uuid === 'string' && data.uuid) || session.uuid,
      username: (typeof data.username === 'string' && data.username) || session.username,
      accessToken,
      clientToken,
      expire: typeof data.expire === 'number' ? data.expire : Number(data.expire)
    };
    setUserQuietly(renewed);
    await saveSession(renewed);
    return 'refreshed';
  }
  if (answer?.kind === 'Error') {
    const message = typeof data.message === 'string' ? data.message.trim() : '';
    sessionState.rejectReason = message || null;
    await signOutLocally();
    return 'rejected';
  }
  console.warn('restoreSession: неожиданный исход обмена', answer?.kind);
  keepOld(session);
  return 'unconfirmed';
}

let inFlight: Promise<RestoreOutcome> | null = null;

/** Restores (and when needed renews) the session; concurrent calls share one run. */
export function restoreSession(force = false): Promise<RestoreOutcome> {
  if (inFlight) return inFlight;
  const run = restore(force).finally(() => {
    if (inFlight === run) inFlight = null;
  });
  inFlight = run;
  return run;
}

export async function ensureSignedIn(force = false): Promise<boolean> {
  return countsAsSignedIn(await restoreSession(force));
}

let checkTimer: ReturnType<typeof setInterval> | null = null;

export function startPeriodicCheck(): void {
  if (checkTimer !== null) return;
  checkTimer = setInterval(() => {
    const session = sessionState.user;
    if (session && session.expire - Date.now() < RENEW_BEFORE_MS) void ensureSignedIn(false);
  }, CHECK_EVERY_MS);
}

export function stopPeriodicCheck(): void {
  if (checkTimer !== null) clearInterval(checkTimer);
  checkTimer = null;
}

export function clearPendingSignIn(): void {
  sessionState.pendingSignIn = null;
}

/** Forgets the session on this machine without telling the server. */
export async function signOutLocally(): Promise<void> {
  setUserQuietly(null);
  sessionState.pendingSignIn = null;
  removeKey(LAST_USER_KEY);
  await clearStoredSession();
}

/** Signs out at the server (not awaited) and on this machine. */
export async function logOut(): Promise<void> {
  const session = sessionState.user;
  if (session) invalidateSession(session.accessToken, session.clientToken).catch(() => {});
  await signOutLocally();
}

/** Drops the stored session and the remembered user, leaving the one in memory. */
export async function forgetLocally(): Promise<void> {
  removeKey(LAST_USER_KEY);
  await clearStoredSession();
}
