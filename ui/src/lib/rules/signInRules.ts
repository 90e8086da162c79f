// Pure rules of the sign-in screens: the unverified-address notices, the new
// address check, the builds count word and the completeness of a sign-in answer.

import type { StoredSession, UnverifiedEmailAnswer } from '../native/types';

export const LOGIN_KEY = 'cv.launcher.login';

export interface EmailNotice {
  tone: 'ok' | 'err';
  final: boolean;
  text: string;
}

/** The wait before a retry: "минуту" under a minute, else minutes, else hours (both rounded up). */
export function waitText(sec: number): string {
  if (sec < 60) return 'минуту';
  const m = Math.ceil(sec / 60);
  if (m < 60) return `${m} мин`;
  return `${Math.ceil(m / 60)} ч`;
}

export function retryText(message: string | null | undefined, retryAfterSec: number | null | undefined): string {
  const trimmed = (message ?? '').trim();
  const base = trimmed === '' ? 'Сервер отклонил запрос' : trimmed;
  if (typeof retryAfterSec !== 'number' || !Number.isFinite(retryAfterSec) || retryAfterSec <= 0) return base;
  const joint = /[.!?]$/.test(base) ? ' ' : '. ';
  return `${base}${joint}Повторить можно через ${waitText(retryAfterSec)}.`;
}

/** A part, "@", a part, ".", a part; no part empty or holding white space or "@"; 1 to 254 characters. */
export function validNewAddress(address: string): boolean {
  const a = address.trim();
  if (a.length < 1 || a.length > 254) return false;
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(a);
}

export function emailNotice(answer: UnverifiedEmailAnswer, mode: 'change' | 'resend', address: string): EmailNotice {
  const data = (answer?.data ?? {}) as { message?: unknown; retryAfterSec?: unknown };
  const message = typeof data.message === 'string' ? data.message : '';
  switch (answer?.kind) {
    case 'Sent':
      if (mode === 'change') {
        const trimmed = address.trim();
        const where = trimmed === '' ? ' на новый адрес' : ` на ${trimmed}`;
        return { tone: 'ok', final: true, text: `Адрес изменён, письмо ушло${where}. Открой его, перейди по ссылке и войди ещё раз.` };
      }
      return { tone: 'ok', final: false, text: 'Письмо отправлено ещё раз. Если его нет во входящих, загляни в «Спам».' };
    case 'Expired':
      return { tone: 'err', final: true, text: message || 'Ссылка истекла. Введи логин и пароль ещё раз.' };
    case 'AlreadyVerified':
      return { tone: 'ok', final: true, text: 'Почта уже подтверждена, войди ещё раз' };
    default: {
      const retry = typeof data.retryAfterSec === 'number' ? data.retryAfterSec : null;
      return { tone: 'err', final: false, text: retryText(message, retry) };
    }
  }
}

/** The word after the number of builds on the sign-in screen. */
export function buildsWord(n: number): string {
  if (n === 1) return 'сборка';
  if (n >= 2 && n <= 4) return 'сборки';
  return 'сборок';
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The session of a Success answer, or null when any of the tokens, the uuid or the name is empty. */
export function sessionFrom(data: unknown, login: string): StoredSession | null {
  const d = (data ?? {}) as Record<string, unknown>;
  const accessToken = text(d.accessToken);
  const clientToken = text(d.clientToken);
  const uuid = text(d.uuid);
  const username = text(d.username);
  if (!accessToken || !clientToken || !uuid || !username) return null;
  const expire = typeof d.expire === 'number' ? d.expire : Number(d.expire ?? 0);
  return { login, uuid, username, accessToken, clientToken, expire };
}

/** A native failure as the sign-in screens show it: the line in Russian, the transport's own words apart. */
export interface ReasonParts {
  line: string;
  details: string;
}

const CYRILLIC = /[а-яё]/i;

/**
 * "Нет связи с сервером: Could not resolve host: …" reads "Нет связи с сервером", with the HTTP
 * client's English as the details: the part after the first ": " goes to the details when it has
 * no Russian word in it. Any other text is the line as it is.
 */
export function reasonParts(text: string): ReasonParts {
  const cut = text.indexOf(': ');
  if (cut > 0) {
    const head = text.slice(0, cut).trim();
    const rest = text.slice(cut + 2).trim();
    if (CYRILLIC.test(head) && rest !== '' && !CYRILLIC.test(rest)) return { line: head, details: rest };
  }
  return { line: text, details: '' };
}

/** The line the core puts before libcurl's words when the server could not be reached at all. */
const NO_CONNECTION = 'Нет связи с сервером';

/**
 * The advice under a failed browser sign-in. The password way asks the same server, so a start
 * that could not reach it points at the connection; any other refusal keeps the password way.
 */
export function browserFailureAdvice(reason: string): string {
  return reason.startsWith(NO_CONNECTION) ? 'Проверь интернет-соединение.' : 'Попробуй войти паролем';
}
