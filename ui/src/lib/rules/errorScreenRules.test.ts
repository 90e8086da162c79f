import { describe, expect, it } from 'vitest';
import {
  apiDot,
  apiFoot,
  apiText,
  appealUrl,
  banDaysLeft,
  banEndText,
  cdnDot,
  cdnFoot,
  cdnText,
  failureParts,
  hostOf,
  launchFailureHint,
  NO_PROBE,
  probeOf
} from './errorScreenRules';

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
  const unanswered = { apiUrl: '', apiRttMs: null, apiStatus: null, apiOk: false, cdnUrl: '', cdnRttMs: null, cdnStatus: null, cdnReachable: false };
  const ok = probeOf({ apiUrl: '', apiRttMs: 35, apiStatus: 200, apiOk: true, cdnUrl: '', cdnRttMs: 50, cdnStatus: null, cdnReachable: false });

  it.each([
    ['API 503 in 120 ms', p503, 'API 120ms HTTP 503', 'warn', 'h · HTTP 503 за 120ms', 'CDN 40ms', 'ok', 'c · 40ms'],
    ['API ok, CDN unreachable', ok, 'API 35ms', 'ok', 'h · 35ms', 'CDN ETIMEDOUT', 'err', 'c — нет ответа'],
    ['nothing answered yet', NO_PROBE, 'API ETIMEDOUT', 'err', 'h — нет ответа', 'CDN ETIMEDOUT', 'err', 'c — нет ответа'],
    [
      'API refused, CDN silent',
      probeOf({ ...unanswered, apiFailure: 'refused', cdnFailure: 'timeout' }),
      'API ECONNREFUSED',
      'err',
      'h — соединение отклонено',
      'CDN ETIMEDOUT',
      'err',
      'c — нет ответа'
    ],
    [
      'a failed handshake, no name',
      probeOf({ ...unanswered, apiFailure: 'tls', cdnFailure: 'unresolved' }),
      'API TLS',
      'err',
      'h — ошибка TLS',
      'CDN ENOTFOUND',
      'err',
      'c — имя не найдено'
    ],
    // A failure word the interface does not know is no reason to guess: the time-out text stays.
    [
      'an unknown failure word',
      probeOf({ ...unanswered, apiFailure: 'weird' as never, cdnFailure: null }),
      'API ETIMEDOUT',
      'err',
      'h — нет ответа',
      'CDN ETIMEDOUT',
      'err',
      'c — нет ответа'
    ]
  ])('%s', (_, p, api, dot, foot, cdn, cdnD, cdnF) => {
    expect(apiText(p)).toBe(api);
    expect(apiDot(p)).toBe(dot);
    expect(apiFoot('h', p)).toBe(foot);
    expect(cdnText(p)).toBe(cdn);
    expect(cdnDot(p)).toBe(cdnD);
    expect(cdnFoot('c', p)).toBe(cdnF);
  });

  it('an API answer without a status reads "?"', () => {
    expect(apiText({ ...NO_PROBE, apiMs: 10 })).toBe('API 10ms HTTP ?');
  });

  it('takes the host of the backend origin, or the whole text', () => {
    expect(hostOf('https://api.corvesta.net:8443/x')).toBe('api.corvesta.net:8443');
    expect(hostOf('не адрес')).toBe('не адрес');
  });
});

describe('a failed request on the no-connection screen', () => {
  it.each([
    [
      'a refused build-profile request',
      "network: получение профиля сборки (http://127.0.0.1:9/api/v2/launcher/build/demo): не удалось подключиться ← Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      'Получение профиля сборки: не удалось подключиться.',
      "http://127.0.0.1:9/api/v2/launcher/build/demo — Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"
    ],
    [
      'no transport words',
      'network: получение манифеста (https://x/m.json): ответ сервера слишком велик',
      'Получение манифеста: ответ сервера слишком велик.',
      'https://x/m.json'
    ],
    ['another form with a chain', 'что-то сломалось ← Operation timed out', 'что-то сломалось', 'Operation timed out'],
    ['a plain text', 'Сервер недоступен', 'Сервер недоступен', '']
  ])('%s', (_, message, line, details) => {
    expect(failureParts(message)).toEqual({ line, details });
  });
});

describe('the hint under a failed launch follows the measurements', () => {
  const answered = probeOf({ apiUrl: '', apiRttMs: 40, apiStatus: 200, apiOk: true, cdnUrl: '', cdnRttMs: 30, cdnStatus: 200, cdnReachable: true });
  const refused = probeOf({
    apiUrl: '',
    apiRttMs: null,
    apiStatus: null,
    apiOk: false,
    cdnUrl: '',
    cdnRttMs: null,
    cdnStatus: null,
    cdnReachable: false,
    apiFailure: 'refused',
    cdnFailure: 'unresolved'
  });
  const timedOut = 'Сорвалась другая работа: запрос к серверу не уложился в отведённое время.';
  it.each([
    ['nothing measured yet', NO_PROBE, false, 'timeout', ['Замеряем связь'], [timedOut, 'он проходит']],
    [
      'the ping passes and the request timed out: the whole hint',
      answered,
      true,
      'timeout',
      ['он проходит и на слабом канале.', timedOut, '«Повторить запуск»'],
      []
    ],
    ['the ping passes, the request was refused', answered, true, 'refused', ['он проходит', 'Сейчас сервер на него отвечает.'], [timedOut]],
    ['the ping passes, the failure unknown', answered, true, null, ['он проходит'], [timedOut]],
    ['the ping fails as well', refused, true, 'timeout', ['не проходит даже он', 'нет связи'], [timedOut, 'он проходит и']]
  ] as const)('%s', (_, probe, probed, failure, has, hasNot) => {
    const hint = launchFailureHint(probe, probed, failure);
    for (const t of has) expect(hint).toContain(t);
    for (const t of hasNot) expect(hint).not.toContain(t);
  });
});
