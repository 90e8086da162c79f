// Pure rules of the profile screen: play time, privilege expiry and rows, the
// builds played most and the head image address.

import type { Privileges, ServerProfile } from '../native/types';

export const DAY_MS = 86_400_000;

export function playTimeText(minutes: number | null | undefined): string {
  if (typeof minutes !== 'number' || !Number.isFinite(minutes)) return '—';
  if (minutes < 60) return `${minutes} мин`;
  const h = Math.floor(minutes / 60);
  const r = minutes - h * 60;
  return r === 0 ? `${h} ч` : `${h} ч ${r} мин`;
}

export function dayWord(n: number): string {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return 'день';
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return 'дня';
  return 'дней';
}

function parsed(expiresAt: string | null | undefined): number | null {
  if (!expiresAt) return null;
  const t = Date.parse(expiresAt);
  return Number.isNaN(t) ? null : t;
}

/** Whole days left, rounded up; null when the date is empty or unreadable. */
function daysLeft(expiresAt: string | null | undefined, now: number): number | null {
  const t = parsed(expiresAt);
  return t === null ? null : Math.ceil((t - now) / DAY_MS);
}

export function expiryText(expiresAt: string | null | undefined, now: number): string {
  if (!expiresAt) return 'бессрочно';
  const t = parsed(expiresAt);
  if (t === null) return 'срок неизвестен';
  const days = Math.ceil((t - now) / DAY_MS);
  const date = new Date(t).toLocaleDateString('ru-RU');
  return `до ${date} · ${days <= 0 ? 'истекла' : `${days} ${dayWord(days)}`}`;
}

export type PrivilegeStatus = 'active' | 'expiring' | 'expired';

export function privilegeStatus(expiresAt: string | null | undefined, now: number): PrivilegeStatus {
  const days = daysLeft(expiresAt, now);
  if (days === null) return 'active';
  if (days <= 0) return 'expired';
  if (days <= 21) return 'expiring';
  return 'active';
}

export const STATUS_WORD: Record<PrivilegeStatus, string> = { expired: 'истекла', expiring: 'истекает', active: 'активна' };

export interface PrivilegeRow {
  key: string;
  level: number;
  scope: string;
  expiresAt: string | null;
}

export function privilegeRows(privileges: Privileges | null, profiles: readonly ServerProfile[] | null): PrivilegeRow[] {
  if (!privileges) return [];
  const rows: PrivilegeRow[] = [];
  const global = privileges.global;
  if (global) rows.push({ key: 'global', level: global.level, scope: 'Глобально · все серверы', expiresAt: global.expiresAt ?? null });
  for (const p of privileges.servers ?? []) {
    const server = p.serverSlug ?? '';
    const title = profiles?.find((pr) => pr.id === server)?.title ?? server;
    rows.push({
      key: `${server}:${p.slug}`,
      level: p.level,
      scope: global ? `${title} · поверх глобальной` : title,
      expiresAt: p.expiresAt ?? null
    });
  }
  return rows;
}

export interface PlayedBuild {
  serverSlug: string;
  minutes: number;
}

export interface TopBuild {
  slug: string;
  title: string;
  cover: string | null;
  minutes: number;
}

export function topBuilds(played: readonly PlayedBuild[], profiles: readonly ServerProfile[] | null): TopBuild[] {
  if (!profiles) return [];
  const out: TopBuild[] = [];
  for (const b of [...played].sort((a, z) => z.minutes - a.minutes)) {
    const p = profiles.find((pr) => pr.id === b.serverSlug);
    if (!p) continue;
    out.push({ slug: p.id, title: p.title, cover: p.coverUrl || null, minutes: b.minutes });
    if (out.length === 3) break;
  }
  return out;
}

export type PlayedState = 'failed' | 'loading' | 'closed' | 'never';

export function playedState(statsFailed: boolean, played: readonly PlayedBuild[], profiles: readonly ServerProfile[] | null): PlayedState {
  if (statsFailed && played.length === 0) return 'failed';
  if (profiles === null) return 'loading';
  if (played.length > 0) return 'closed';
  return 'never';
}

export function headImageUrl(origin: string, login: string | null | undefined, size: number): string | null {
  if (!login) return null;
  return `${origin}/api/v1/skins/skin/${encodeURIComponent(login)}/head?size=${size}`;
}

export function balanceText(balance: number | null | undefined): string {
  if (typeof balance !== 'number' || !Number.isFinite(balance)) return '—';
  return balance.toLocaleString('ru-RU', { maximumFractionDigits: 2 });
}

export function privilegeCountText(n: number): string {
  return `${n} ${n === 1 ? 'активна' : 'активных'}`;
}
