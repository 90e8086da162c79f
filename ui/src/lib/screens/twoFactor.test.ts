import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let nav: string[];
let focus: string[];
let mod: typeof import('./twoFactor.svelte');
let sessionStore: typeof import('../stores/session.svelte');
let tokens: number;
let answers: unknown[];

beforeEach(async () => {
  vi.useFakeTimers({ now: 0 });
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  nav = [];
  focus = [];
  tokens = 0;
  answers = [];
  native = new ScriptedNative({
    captcha_challenge: () => ({}),
    captcha_solve: () => `token-${++tokens}`,
    auth_login: () => answers.shift(),
    session_save: () => null
  });
  installNative(native);
  sessionStore = await import('../stores/session.svelte');
  mod = await import('./twoFactor.svelte');
});

afterEach(() => vi.useRealTimers());

function screen() {
  const s = new mod.TwoFactorScreen((p) => nav.push(p));
  s.focusTarget = { cell: (i) => focus.push(`cell${i}`), recovery: () => focus.push('recovery') };
  const stop = s.start();
  return { s, stop };
}

const typeCode = (s: InstanceType<typeof mod.TwoFactorScreen>, code: string) => s.paste(0, code);

describe('one-time code screen', () => {
  it('without a pending sign-in goes straight to "/"', () => {
    screen();
    expect(nav).toEqual(['/']);
  });

  it('focuses the first cell after 80 ms and counts down to 00:00', () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    const { s } = screen();
    vi.advanceTimersByTime(80);
    expect(focus).toEqual(['cell0']);
    vi.advanceTimersByTime(59_000);
    expect(s.countdown).toBe(1);
    s.resetTimer();
    expect(s.countdown).toBe(1);
    vi.advanceTimersByTime(5_000);
    expect(s.countdown).toBe(0);
    s.resetTimer();
    expect(s.countdown).toBe(60);
  });

  it('a correct code signs in with the pending login and clears it', async () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    answers.push({ kind: 'Success', data: { accessToken: 'a', clientToken: 'c', uuid: 'u', username: 'Steve', expire: 5 } });
    const { s } = screen();
    typeCode(s, '123456');
    await s.submit();
    expect(native.argsOf('auth_login')).toEqual([{ login: 'steve', password: 'pw', totpCode: '123456', captchaToken: 'token-1' }]);
    expect(sessionStore.session.user?.login).toBe('steve');
    expect(sessionStore.session.pendingSignIn).toBeNull();
    expect(nav).toEqual(['/catalog']);
  });

  it('a wrong code empties the cells, shows the text and solves a new captcha next time', async () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    answers.push({ kind: 'NeedsTwoFactor', data: null }, { kind: 'Error', data: { message: '' } });
    const { s } = screen();
    typeCode(s, '111111');
    await s.submit();
    expect(s.error).toBe('Неверный код. Попробуй ещё раз или используй recovery-код.');
    expect(s.cells.join('')).toBe('');
    vi.advanceTimersByTime(60);
    expect(focus.at(-1)).toBe('cell0');
    typeCode(s, '222222');
    await s.submit();
    expect(s.error).toBe('Неверный 2FA-код');
    expect(native.argsOf('auth_login').map((a) => a.captchaToken)).toEqual(['token-1', 'token-2']);
  });

  it.each([
    ['Outdated without a message', { kind: 'Outdated', data: { minimum: '3.1.0', message: '' } }, 'Лаунчер устарел: нужна версия 3.1.0 или новее'],
    ['EmailNotVerified', { kind: 'EmailNotVerified', data: {} }, 'Почта не подтверждена — подтверди адрес на сайте'],
    ['Success without tokens', { kind: 'Success', data: { accessToken: '' } }, 'Сервер не отдал токены, попробуй ещё раз']
  ])('%s', async (_, answer, text) => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    answers.push(answer);
    const { s } = screen();
    typeCode(s, '123456');
    await s.submit();
    expect(s.error).toBe(text);
    expect(s.cells.join('')).toBe('123456');
  });

  it('a rejected call reads "Не удалось связаться с сервером"', async () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    native.on('auth_login', () => {
      throw new Error('boom');
    });
    const { s } = screen();
    typeCode(s, '123456');
    await s.submit();
    expect(s.error).toBe('Не удалось связаться с сервером');
    expect(s.captcha.state).toBe('idle');
  });

  it('a letter switches to recovery mode; the code is sent trimmed and upper-case', async () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    answers.push({ kind: 'Error', data: { message: 'Код не подошёл' } });
    const { s } = screen();
    s.input(0, 'a');
    expect([s.recoveryMode, s.recovery]).toEqual([true, 'A']);
    vi.advanceTimersByTime(30);
    expect(focus.at(-1)).toBe('recovery');
    s.recoveryInput('abcd-ef');
    expect(s.canSubmit).toBe(false);
    s.recoveryInput('abcd-efgh');
    expect(s.canSubmit).toBe(true);
    await s.submit();
    expect(native.argsOf('auth_login')[0]?.totpCode).toBe('ABCD-EFGH');
    expect([s.error, s.recovery]).toEqual(['Код не подошёл', '']);
  });

  it('backspace in an empty cell 3 clears cell 2 and moves there', () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    const { s } = screen();
    typeCode(s, '12');
    s.input(2, '3');
    s.input(2, '');
    expect(s.key(2, 'Backspace')).toBe(true);
    expect(s.cells).toEqual(['1', '', '', '', '', '']);
    expect(focus.at(-1)).toBe('cell1');
  });

  it('leaving while the captcha is solved stops the search', async () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    native.on('captcha_solve', () => new Promise(() => {})).on('captcha_cancel', () => null);
    const { s, stop } = screen();
    void s.captcha.solve();
    await settle();
    expect(native.count('captcha_solve')).toBe(1);
    stop();
    expect(native.count('captcha_cancel')).toBe(1);
  });

  it('the way back clears the pending sign-in', () => {
    sessionStore.session.pendingSignIn = { login: 'steve', password: 'pw' };
    const { s } = screen();
    s.back();
    expect(sessionStore.session.pendingSignIn).toBeNull();
    expect(nav).toEqual(['/']);
  });
});
