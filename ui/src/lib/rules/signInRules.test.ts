import { describe, expect, it } from 'vitest';
import { buildsWord, emailNotice, reasonParts, retryText, sessionFrom, validNewAddress, waitText } from './signInRules';

describe('waitText', () => {
  it.each([
    [45, 'минуту'],
    [59, 'минуту'],
    [60, '1 мин'],
    [61, '2 мин'],
    [3540, '59 мин'],
    [3600, '1 ч'],
    [3601, '2 ч']
  ])('%d s → %s', (sec, text) => expect(waitText(sec)).toBe(text));
});

describe('retryText', () => {
  it.each([
    ['message without final punctuation', 'Слишком часто', 30, 'Слишком часто. Повторить можно через минуту.'],
    ['message ending in a dot', 'Слишком часто.', 120, 'Слишком часто. Повторить можно через 2 мин.'],
    ['question mark', 'Опять?', 61, 'Опять? Повторить можно через 2 мин.'],
    ['empty message', '  ', 3601, 'Сервер отклонил запрос. Повторить можно через 2 ч.'],
    ['no wait', 'Нельзя', null, 'Нельзя'],
    ['zero wait', ' Нельзя ', 0, 'Нельзя'],
    ['negative wait', null, -5, 'Сервер отклонил запрос']
  ])('%s', (_, message, sec, text) => expect(retryText(message, sec)).toBe(text));
});

describe('validNewAddress', () => {
  it.each([
    ['steve@example.com', true],
    ['  steve@example.com  ', true],
    ['a@b.c', true],
    ['a.b@c.d.e', true],
    ['steve@example', false],
    ['@example.com', false],
    ['steve@.com', false],
    ['steve@example.', false],
    ['st eve@example.com', false],
    ['steve@@example.com', false],
    ['', false],
    [`${'a'.repeat(250)}@b.cd`, false]
  ])('%s → %s', (address, ok) => expect(validNewAddress(address)).toBe(ok));
});

describe('emailNotice', () => {
  it.each([
    [
      'Sent after a change names the trimmed address',
      { kind: 'Sent', data: { message: '' } },
      'change',
      '  new@mail.ru ',
      { tone: 'ok', final: true, text: 'Адрес изменён, письмо ушло на new@mail.ru. Открой его, перейди по ссылке и войди ещё раз.' }
    ],
    [
      'Sent after a change without an address',
      { kind: 'Sent' },
      'change',
      '  ',
      { tone: 'ok', final: true, text: 'Адрес изменён, письмо ушло на новый адрес. Открой его, перейди по ссылке и войди ещё раз.' }
    ],
    [
      'Sent after a resend',
      { kind: 'Sent', data: {} },
      'resend',
      '',
      { tone: 'ok', final: false, text: 'Письмо отправлено ещё раз. Если его нет во входящих, загляни в «Спам».' }
    ],
    ['Expired with a message', { kind: 'Expired', data: { message: 'Срок вышел' } }, 'resend', '', { tone: 'err', final: true, text: 'Срок вышел' }],
    [
      'Expired without one',
      { kind: 'Expired', data: { message: '' } },
      'resend',
      '',
      { tone: 'err', final: true, text: 'Ссылка истекла. Введи логин и пароль ещё раз.' }
    ],
    ['AlreadyVerified', { kind: 'AlreadyVerified', data: {} }, 'change', 'x@y.z', { tone: 'ok', final: true, text: 'Почта уже подтверждена, войди ещё раз' }],
    [
      'Rejected with a wait',
      { kind: 'Rejected', data: { message: 'Подождите', retryAfterSec: 30 } },
      'resend',
      '',
      { tone: 'err', final: false, text: 'Подождите. Повторить можно через минуту.' }
    ]
  ] as const)('%s', (_, answer, mode, address, notice) => expect(emailNotice(answer, mode, address)).toEqual(notice));
});

describe('buildsWord', () => {
  it.each([
    [1, 'сборка'],
    [2, 'сборки'],
    [4, 'сборки'],
    [5, 'сборок'],
    [21, 'сборок'],
    [0, 'сборок']
  ])('%d → %s', (n, word) => expect(buildsWord(n)).toBe(word));
});

describe('sessionFrom', () => {
  const full = { accessToken: 'a', clientToken: 'c', uuid: 'u', username: 'Steve', expire: 123 };
  it('builds the session with the login as typed', () => {
    expect(sessionFrom(full, 'steve@mail')).toEqual({ login: 'steve@mail', uuid: 'u', username: 'Steve', accessToken: 'a', clientToken: 'c', expire: 123 });
  });
  it.each(['accessToken', 'clientToken', 'uuid', 'username'])('an empty %s gives none', (key) => {
    expect(sessionFrom({ ...full, [key]: '' }, 'x')).toBeNull();
  });
});

describe('reasonParts', () => {
  it.each([
    ['Нет связи с сервером: Could not resolve host: api.corvesta.net', 'Нет связи с сервером', 'Could not resolve host: api.corvesta.net'],
    ['Нет связи с сервером: Failed to connect to 127.0.0.1 port 9', 'Нет связи с сервером', 'Failed to connect to 127.0.0.1 port 9'],
    // Russian after the colon is the player's own text: kept whole.
    ['Сервер отклонил запрос: попробуй позже', 'Сервер отклонил запрос: попробуй позже', ''],
    ['HTTP 503: Service Unavailable', 'HTTP 503: Service Unavailable', ''],
    ['Вход отменён', 'Вход отменён', ''],
    ['', '', '']
  ])('%j', (text, line, details) => expect(reasonParts(text)).toEqual({ line, details }));
});
