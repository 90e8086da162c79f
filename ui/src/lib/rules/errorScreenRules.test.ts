import { describe, expect, it } from 'vitest';
import { apiDot, apiFoot, apiText, appealUrl, banDaysLeft, banEndText, cdnDot, cdnFoot, cdnText, hostOf, NO_PROBE, probeOf } from './errorScreenRules';

const NOW = Date.parse('2026-03-10T12:00:00Z');

describe('account blocked', () => {
  it.each([
    ['36 hours ahead', new Date(NOW + 36 * 3_600_000).toISOString(), 2],
    ['in the past', new Date(NOW - 1000).toISOString(), 0],
    ['unreadable', 'when pigs fly', 0]
  ])('days left %s', (_, until, days) => expect(banDaysLeft(until, NOW)).toBe(days));

  it('formats the end date with numbers and keeps an unreadable one raw', () => {
    expect(banEndText('2027-02-01T15:30:00')).toBe('01.02.2027, 15:30');
    expect(banEndText('скоро')).toBe('скоро');
  });

  it('carries the case id URL-encoded', () => {
    expect(appealUrl('12 #3')).toMatch(/\/appeal\?case=12%20%233$/);
    expect(appealUrl('')).toMatch(/\/appeal$/);
  });
});

describe('no connection', () => {
  const p503 = probeOf({ apiUrl: '', apiRttMs: 120, apiStatus: 503, apiOk: false, cdnUrl: '', cdnRttMs: 40, cdnStatus: 404, cdnReachable: true });
  const ok = probeOf({ apiUrl: '', apiRttMs: 35, apiStatus: 200, apiOk: true, cdnUrl: '', cdnRttMs: 50, cdnStatus: null, cdnReachable: false });

  it.each([
    ['API 503 in 120 ms', p503, 'API 120ms HTTP 503', 'warn', 'h · HTTP 503 за 120ms', 'CDN 40ms', 'ok', 'c · 40ms'],
    ['API ok, CDN unreachable', ok, 'API 35ms', 'ok', 'h · 35ms', 'CDN ETIMEDOUT', 'err', 'c — нет ответа'],
    ['nothing answered yet', NO_PROBE, 'API ETIMEDOUT', 'err', 'h — нет ответа', 'CDN ETIMEDOUT', 'err', 'c — нет ответа']
  ])('%s', (_, p, api, dot, foot, cdn, cdnD, cdnF) => {
    expect(apiText(p)).toBe(api);
    expect(apiDot(p)).toBe(dot);
    expect(apiFoot('h', p)).toBe(foot);
    expect(cdnText(p)).toBe(cdn);
    expect(cdnDot(p)).toBe(cdnD);
    expect(cdnFoot('c', p)).toBe(cdnF);
  });

  it('an API answer without a status reads "?"', () => {
    expect(apiText({ apiMs: 10, apiStatus: null, apiOk: false, cdnMs: null })).toBe('API 10ms HTTP ?');
  });

  it('takes the host of the backend origin, or the whole text', () => {
    expect(hostOf('https://api.corvesta.net:8443/x')).toBe('api.corvesta.net:8443');
    expect(hostOf('не адрес')).toBe('не адрес');
  });
});
