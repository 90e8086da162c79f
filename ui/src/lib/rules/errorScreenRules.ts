// Pure rules of the account-blocked and no-connection screens.

import { DAY_MS } from './profileRules';
import { siteUrl } from './site';
import type { NetProbeResult, ProbeFailure } from '../native/types';

// --- account blocked -------------------------------------------------------

/** The end of a block as "1.2.2027, 15:30" in the computer's time zone; the raw text when unreadable. */
export function banEndText(until: string): string {
  const t = Date.parse(until);
  if (Number.isNaN(t)) return until;
  try {
    return new Date(t).toLocaleString('ru-RU', {
      day: 'numeric',
      month: 'numeric',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit'
    });
  } catch {
    return until;
  }
}

export function banDaysLeft(until: string, now: number): number {
  const t = Date.parse(until);
  if (Number.isNaN(t)) return 0;
  return Math.max(0, Math.ceil((t - now) / DAY_MS));
}

export function appealUrl(caseId: string): string {
  return caseId ? siteUrl(`/appeal?case=${encodeURIComponent(caseId)}`) : siteUrl('/appeal');
}

// --- no connection -----------------------------------------------------------

export interface Probe {
  apiMs: number | null;
  apiStatus: number | null;
  apiOk: boolean;
  cdnMs: number | null;
  /** Why the side gave no answer, when the probe could tell. */
  apiFailure: ProbeFailure | null;
  cdnFailure: ProbeFailure | null;
}

export const NO_PROBE: Probe = { apiMs: null, apiStatus: null, apiOk: false, cdnMs: null, apiFailure: null, cdnFailure: null };

const FAILURES: readonly ProbeFailure[] = ['refused', 'timeout', 'unresolved', 'tls', 'other'];

/** A failure kind the native side named, or null for anything else. */
export function probeFailureOf(v: unknown): ProbeFailure | null {
  return FAILURES.includes(v as ProbeFailure) ? (v as ProbeFailure) : null;
}

// The short code of a side without an answer. A time-out, or a probe that could not say, keeps
// ETIMEDOUT; a refused connection is not called a time-out.
const FAILURE_CODES: Record<ProbeFailure, string> = {
  refused: 'ECONNREFUSED',
  timeout: 'ETIMEDOUT',
  unresolved: 'ENOTFOUND',
  tls: 'TLS',
  other: 'ETIMEDOUT'
};

function failureCode(f: ProbeFailure | null): string {
  return FAILURE_CODES[f ?? 'timeout'];
}

// The foot's words for a side without an answer.
const FAILURE_WORDS: Record<ProbeFailure, string> = {
  refused: 'соединение отклонено',
  timeout: 'нет ответа',
  unresolved: 'имя не найдено',
  tls: 'ошибка TLS',
  other: 'нет ответа'
};

function failureWords(f: ProbeFailure | null): string {
  return FAILURE_WORDS[f ?? 'timeout'];
}

export function probeOf(r: NetProbeResult | null | undefined): Probe {
  if (!r) return NO_PROBE;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return {
    apiMs: num(r.apiRttMs),
    apiStatus: num(r.apiStatus),
    apiOk: r.apiOk === true,
    cdnMs: r.cdnReachable === true ? num(r.cdnRttMs) : null,
    apiFailure: probeFailureOf(r.apiFailure),
    cdnFailure: probeFailureOf(r.cdnFailure)
  };
}

/** The host of an address, or the whole text when it does not parse. */
export function hostOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

export function apiText(p: Probe): string {
  if (p.apiMs === null) return `API ${failureCode(p.apiFailure)}`;
  return `API ${p.apiMs}ms${p.apiOk ? '' : ` HTTP ${p.apiStatus ?? '?'}`}`;
}

export function cdnText(p: Probe): string {
  return p.cdnMs === null ? `CDN ${failureCode(p.cdnFailure)}` : `CDN ${p.cdnMs}ms`;
}

export type Dot = 'ok' | 'warn' | 'err';

export function apiDot(p: Probe): Dot {
  if (p.apiOk) return 'ok';
  return p.apiMs === null ? 'err' : 'warn';
}

export function cdnDot(p: Probe): Dot {
  return p.cdnMs === null ? 'err' : 'ok';
}

export function apiFoot(host: string, p: Probe): string {
  if (p.apiMs === null) return `${host} — ${failureWords(p.apiFailure)}`;
  if (p.apiOk) return `${host} · ${p.apiMs}ms`;
  return `${host} · HTTP ${p.apiStatus ?? '?'} за ${p.apiMs}ms`;
}

export function cdnFoot(host: string, p: Probe): string {
  return p.cdnMs === null ? `${host} — ${failureWords(p.cdnFailure)}` : `${host} · ${p.cdnMs}ms`;
}

const PING = 'Замеры ниже — это КОРОТКИЙ пинг';
const RETRY = 'Жми «Повторить запуск» — лаунчер попробует ещё раз сам, с несколькими попытками подряд.';

/**
 * The hint under a failed launch, as the measurements found it: the short ping passing says
 * nothing about the longer request, which timed out (`failure`, as the launch named it) or failed
 * otherwise; a ping that does not pass either says the server cannot be reached at all.
 * `probed`: the first measurement has answered.
 */
export function launchFailureHint(p: Probe, probed: boolean, failure: ProbeFailure | null): string {
  if (!probed) return 'Замеряем связь с сервером — итог появится в строке ниже.';
  if (p.apiMs === null) return `${PING}, и сейчас не проходит даже он: до сервера нет связи. Как только замер пройдёт, жми «Повторить запуск».`;
  const passes = `${PING}, он проходит и на слабом канале.`;
  if (failure === 'timeout') return `${passes} Сорвалась другая работа: запрос к серверу не уложился в отведённое время. ${RETRY}`;
  return `${passes} Сейчас сервер на него отвечает. ${RETRY}`;
}

/** Every hint launchFailureHint gives, so that the screen can keep the room of the longest. */
export function launchFailureHints(): string[] {
  const passed = { ...NO_PROBE, apiMs: 1 };
  return [
    launchFailureHint(NO_PROBE, false, null),
    launchFailureHint(NO_PROBE, true, null),
    launchFailureHint(passed, true, 'timeout'),
    launchFailureHint(passed, true, null)
  ];
}

export const DOT_COLOURS: Record<Dot, string> = { ok: '#22c55e', warn: '#f59e0b', err: '#ef4444' };

/** A failed request's text split for the screen: the line in the player's words, and the transport's own words. */
export interface FailureParts {
  line: string;
  details: string;
}

// The native form of a failed request: "network: {what} ({address}): {phrase} ← {transport's words}".
const NETWORK_FAILURE = /^network: (.+?) \((\S+)\): (.+?)(?: ← ([\s\S]+))?$/;

/**
 * The launch's error text as the no-connection screen shows it: what failed, in Russian, as the
 * line; the address and the transport's English (libcurl's words) as the details. A text of
 * another form keeps its first part as the line and whatever follows " ← " as the details.
 */
export function failureParts(message: string): FailureParts {
  const m = NETWORK_FAILURE.exec(message.trim());
  if (m) {
    const [, what = '', address = '', phrase = '', words] = m;
    const line = `${what.charAt(0).toUpperCase()}${what.slice(1)}: ${phrase}.`;
    return { line, details: words ? `${address} — ${words}` : address };
  }
  const cut = message.indexOf(' ← ');
  return cut < 0 ? { line: message, details: '' } : { line: message.slice(0, cut), details: message.slice(cut + 3) };
}
