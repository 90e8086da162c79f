// Pure rules of the account-blocked and no-connection screens.

import { DAY_MS } from './profileRules';
import { siteUrl } from './site';
import type { NetProbeResult } from '../native/types';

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
}

export const NO_PROBE: Probe = { apiMs: null, apiStatus: null, apiOk: false, cdnMs: null };

export function probeOf(r: NetProbeResult | null | undefined): Probe {
  if (!r) return NO_PROBE;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return {
    apiMs: num(r.apiRttMs),
    apiStatus: num(r.apiStatus),
    apiOk: r.apiOk === true,
    cdnMs: r.cdnReachable === true ? num(r.cdnRttMs) : null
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
  if (p.apiMs === null) return 'API ETIMEDOUT';
  return `API ${p.apiMs}ms${p.apiOk ? '' : ` HTTP ${p.apiStatus ?? '?'}`}`;
}

export function cdnText(p: Probe): string {
  return p.cdnMs === null ? 'CDN ETIMEDOUT' : `CDN ${p.cdnMs}ms`;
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
  if (p.apiMs === null) return `${host} — нет ответа`;
  if (p.apiOk) return `${host} · ${p.apiMs}ms`;
  return `${host} · HTTP ${p.apiStatus ?? '?'} за ${p.apiMs}ms`;
}

export function cdnFoot(host: string, p: Probe): string {
  return p.cdnMs === null ? `${host} — нет ответа` : `${host} · ${p.cdnMs}ms`;
}

export const DOT_COLOURS: Record<Dot, string> = { ok: '#22c55e', warn: '#f59e0b', err: '#ef4444' };
