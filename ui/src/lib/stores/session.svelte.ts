// The signed-in session of the interface: restore at start, renewal when time
// runs short, sign-out, and persistence through the native session file
// (local storage only when the page runs outside the launcher).

import { errorText, hasNativeBridge } from '../native/bridge';
import { invalidateSession, refreshSession, sessionClear, sessionLoad, sessionSave } from '../native/commands';
import { failureReport } from './failureReport';
import { storageNotice } from './storageNotice.svelte';
import { sessionNotice } from '../rules/storageRules';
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

class SessionState {
  #user = $state.raw<StoredSession | null>(null);
  /** The server's reason for refusing the stored session, shown once by the sign-in screen. */
  rejectReason = $state.raw<string | null>(null);
  /** The login and password waiting for their one-time code. */
  pendingSignIn = $state.raw<PendingSignIn | null>(null);
  #writeThroughOff = false;
  #inFlight: Promise<RestoreOutcome> | null = null;
  #checkTimer: ReturnType<typeof setInterval> | null = null;

  get user(): StoredSession | null {
    return this.#user;
  }

  /** A new user is written to the session file at once; null clears it. */
  set user(next: StoredSession | null) {
    const before = this.#user;
    this.#user = next;
    if (this.#writeThroughOff || (next === null && before === null)) return;
    if (next) void this.#saveSession(next);
    else void this.#clearStoredSession();
  }

  #setUserQuietly(session: StoredSession | null): void {
    this.#writeThroughOff = true;
    try {
      this.user = session;
    } finally {
      this.#writeThroughOff = false;
    }
  }

  async #saveSession(session: StoredSession): Promise<void> {
    if (!hasNativeBridge()) {
      writeKey(SESSION_KEY, JSON.stringify(session));
      return;
    }
    try {
      await sessionSave(session);
      writeKey(LAST_USER_KEY, session.username);
    } catch (e) {
      console.warn('session_save failed:', e);
      void storageNotice.showFailure((cause) => sessionNotice(errorText(e), cause));
      void failureReport.send({ stage: 'AUTH', code: 'SESSION_SAVE_FAILED', message: errorText(e) }, session.accessToken);
    }
  }

  async #clearStoredSession(): Promise<void> {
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

  async #loadStoredSession(): Promise<StoredSession | null> {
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
    await this.#saveSession(migrated);
    return migrated;
  }

  #keepOld(session: StoredSession): void {
    if (this.user !== session) this.#setUserQuietly(session);
  }

  async #restore(force: boolean): Promise<RestoreOutcome> {
    const session = this.user ?? (await this.#loadStoredSession());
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
      this.user = session;
      return 'fresh';
    }
    let answer: LoginResult;
    try {
      answer = await refreshSession(session.accessToken, session.clientToken, session.username);
    } catch (e) {
      console.warn('restoreSession refresh failed:', e);
      this.#keepOld(session);
      return 'unconfirmed';
    }
    const data = (answer?.data ?? {}) as Record<string, unknown>;
    if (answer?.kind === 'Success') {
      const accessToken = typeof data.accessToken === 'string' ? data.accessToken : '';
      const clientToken = typeof data.clientToken === 'string' ? data.clientToken : '';
      if (!accessToken || !clientToken) {
        console.warn('restoreSession: успешный ответ без токенов — сессию оставляем');
        this.#keepOld(session);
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
      this.#setUserQuietly(renewed);
      await this.#saveSession(renewed);
      return 'refreshed';
    }
    if (answer?.kind === 'Error') {
      const message = typeof data.message === 'string' ? data.message.trim() : '';
      this.rejectReason = message || null;
      await this.signOutLocally();
      return 'rejected';
    }
    console.warn('restoreSession: неожиданный исход обмена', answer?.kind);
    this.#keepOld(session);
    return 'unconfirmed';
  }

  /** Restores (and when needed renews) the session; concurrent calls share one run. */
  restore(force = false): Promise<RestoreOutcome> {
    if (this.#inFlight) return this.#inFlight;
    const run = this.#restore(force).finally(() => {
      if (this.#inFlight === run) this.#inFlight = null;
    });
    this.#inFlight = run;
    return run;
  }

  async ensureSignedIn(force = false): Promise<boolean> {
    return countsAsSignedIn(await this.restore(force));
  }

  startPeriodicCheck(): void {
    if (this.#checkTimer !== null) return;
    this.#checkTimer = setInterval(() => {
      const session = this.user;
      if (session && session.expire - Date.now() < RENEW_BEFORE_MS) void this.ensureSignedIn(false);
    }, CHECK_EVERY_MS);
  }

  stopPeriodicCheck(): void {
    if (this.#checkTimer !== null) clearInterval(this.#checkTimer);
    this.#checkTimer = null;
  }

  clearPendingSignIn(): void {
    this.pendingSignIn = null;
  }

  /** Forgets the session on this machine without telling the server. */
  async signOutLocally(): Promise<void> {
    this.#setUserQuietly(null);
    this.pendingSignIn = null;
    removeKey(LAST_USER_KEY);
    await this.#clearStoredSession();
  }

  /** Signs out at the server (not awaited) and on this machine. */
  async logOut(): Promise<void> {
    const session = this.user;
    if (session) invalidateSession(session.accessToken, session.clientToken).catch(() => {});
    await this.signOutLocally();
  }

  /** Drops the stored session and the remembered user, leaving the one in memory. */
  async forgetLocally(): Promise<void> {
    removeKey(LAST_USER_KEY);
    await this.#clearStoredSession();
  }
}

export const session = new SessionState();
