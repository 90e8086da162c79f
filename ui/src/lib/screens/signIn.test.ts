// @vitest-environment happy-dom
// The screen follows the catalog through effects, which run only in the client build.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

type Handler = (a: Record<string, unknown>) => unknown;

let native: ScriptedNative;
let sessionFile: string | null;
let nav: string[];
let mod: typeof import('./signIn.svelte');
let sessionStore: typeof import('../stores/session.svelte');
let update: typeof import('../stores/launcherUpdate.svelte');
let tokens: number;

const success = { kind: 'Success', data: { accessToken: 'at', clientToken: 'ct', uuid: 'u-1', username: 'Steve', expire: 99 } };

async function load(handlers: Record<string, Handler> = {}) {
  native = new ScriptedNative({
    captcha_challenge: () => ({ salt: 's', difficulty: 1 }),
    captcha_solve: () => `token-${++tokens}`,
    session_save: (a) => ((sessionFile = a.data as string), null),
    session_clear: () => ((sessionFile = null), null),
    list_profiles: () => [],
    set_update_required: () => null,
    staged_launcher_update: () => null,
    check_launcher_update: () => null,
    open_external_url: () => null,
    browser_login_cancel: () => null,
    ...handlers
  });
  installNative(native);
  sessionStore = await import('../stores/session.svelte');
  update = await import('../stores/launcherUpdate.svelte');
  mod = await import('./signIn.svelte');
}

function screen() {
  const s = new mod.SignInScreen((p) => nav.push(p));
  const stop = s.start();
  return { s, stop };
}

beforeEach(() => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  sessionFile = null;
  nav = [];
  tokens = 0;
});

describe('password sign-in', () => {
  it('solves the captcha first, stores the session and opens the catalog', async () => {
    await load({ auth_login: () => success });
    const { s } = screen();
    s.login = 'steve@mail';
    s.password = 'secret';
    await s.signIn();
    await settle();
    expect(native.argsOf('auth_login')).toEqual([{ login: 'steve@mail', password: 'secret', totpCode: null, captchaToken: 'token-1' }]);
    expect(native.calls.map((c) => c.name).indexOf('captcha_solve')).toBeLessThan(native.calls.map((c) => c.name).indexOf('auth_login'));
    expect(nav).toEqual(['/catalog']);
    expect(JSON.parse(sessionFile ?? 'null')).toMatchObject({ login: 'steve@mail', username: 'Steve', accessToken: 'at' });
    expect(localStorage.getItem('cv.launcher.login')).toBe('steve@mail');
  });

  it('a remembered login fills the field; signing in with the box off forgets it', async () => {
    localStorage.setItem('cv.launcher.login', 'old');
    await load({ auth_login: () => ({ kind: 'NeedsTwoFactor', data: null }) });
    const { s } = screen();
    expect([s.login, s.remember]).toEqual(['old', true]);
    s.remember = false;
    s.password = 'p';
    await s.signIn();
    expect(localStorage.getItem('cv.launcher.login')).toBeNull();
  });

  it.each([
    ['an empty message', '', 'Неверный логин или пароль'],
    ['the server message', 'Неверный логин или пароль', 'Неверный логин или пароль'],
    ['another message', 'Аккаунт не найден', 'Аккаунт не найден']
  ])('Error with %s, and each attempt gets a new token', async (_, message, title) => {
    await load({ auth_login: () => ({ kind: 'Error', data: { message } }) });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.banner).toEqual({ code: 'AUTH_BAD_CREDENTIALS', title, subtitle: 'Не совпадает с этим аккаунтом' });
    expect(s.captcha.state).toBe('idle');
    await s.signIn();
    expect(native.argsOf('auth_login').map((a) => a.captchaToken)).toEqual(['token-1', 'token-2']);
    expect(s.password).toBe('b');
  });

  it('NeedsTwoFactor keeps login and password in memory only and opens /2fa', async () => {
    await load({ auth_login: () => ({ kind: 'NeedsTwoFactor', data: null }) });
    const { s } = screen();
    s.login = 'steve';
    s.password = 'hunter2';
    await s.signIn();
    expect(sessionStore.session.pendingSignIn).toEqual({ login: 'steve', password: 'hunter2' });
    expect(nav).toEqual(['/2fa']);
    for (let i = 0; i < localStorage.length; i++) expect(localStorage.getItem(localStorage.key(i) ?? '')).not.toContain('hunter2');
  });

  it('a rejected call shows the network banner, not the command text', async () => {
    await load({
      auth_login: () => {
        throw new Error('network: connection refused');
      }
    });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.banner).toEqual({ code: 'NETWORK_ERROR', title: 'Не удалось связаться с сервером', subtitle: 'Проверь интернет-соединение.' });
    expect(s.busy).toBe(false);
  });

  // Both ways need the installation's files: a disk that refuses them is named with its folder,
  // and neither the network nor the other way is blamed.
  it.each([
    ['password', 'auth_login', (s: InstanceType<typeof mod.SignInScreen>) => ((s.login = 'a'), (s.password = 'b'), s.signIn())],
    ['browser', 'browser_login_start', (s: InstanceType<typeof mod.SignInScreen>) => s.browserSignIn()]
  ])('a %s sign-in that failed on the disk names the folder', async (_, command, act) => {
    await load({
      [command]: () => {
        throw new Error('WRITE_FAILED: mkdir /home/p/.config/net.corvesta.launcher: Read-only file system (os error 30)');
      },
      data_dir_status: () => ({ folder: '/home/p/.config/net.corvesta.launcher', error: 'Read-only file system (os error 30)', cause: 'readOnly' })
    });
    const { s } = screen();
    await act(s);
    // A read-only disk is not a full one: no advice to free space.
    expect(s.banner).toEqual({
      code: 'LOCAL_WRITE_FAILED',
      title: 'Лаунчер не может записать файл входа',
      subtitle:
        'mkdir /home/p/.config/net.corvesta.launcher: Read-only file system (os error 30). Диск с этой папкой подключён только для чтения — подключи его с правом записи.'
    });
    expect(s.browser).toBe('idle');
    expect(s.busy).toBe(false);
  });

  it('a signed-in session that cannot be kept is said at once, over whatever screen follows', async () => {
    await load({
      auth_login: () => success,
      session_save: () => {
        throw new Error('write /home/p/.local/share/Corvesta/config/session.bin: No space left on device (os error 28)');
      },
      data_dir_status: () => ({ folder: '/home/p/.local/share/Corvesta', error: 'No space left on device (os error 28)', cause: 'noSpace' })
    });
    const notices = await import('../stores/storageNotice.svelte');
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    await settle();
    expect(nav).toEqual(['/catalog']);
    expect(notices.storageNotice.find('Вход не сохранён')).toEqual({
      title: 'Вход не сохранён',
      detail: 'write /home/p/.local/share/Corvesta/config/session.bin: No space left on device (os error 28)',
      advice: 'Сейчас всё работает, но после перезапуска лаунчера придётся войти заново. Освободи место на диске.'
    });
  });

  it('a captcha that cannot be solved stops before auth_login', async () => {
    await load({
      captcha_challenge: () => {
        throw new Error('Капча недоступна');
      },
      auth_login: () => success
    });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.banner).toEqual({ code: 'CAPTCHA_UNAVAILABLE', title: 'Не удалось пройти проверку', subtitle: 'Капча недоступна' });
    expect(native.count('auth_login')).toBe(0);
    expect(s.captcha.label).toBe('Капча недоступна');
  });

  it("without a network the captcha box and the banner speak Russian; libcurl's words are the details", async () => {
    await load({
      captcha_challenge: () => {
        throw new Error('Нет связи с сервером: Could not resolve host: api.corvesta.net');
      }
    });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.captcha.label).toBe('Нет связи с сервером');
    expect(s.captcha.detail).toBe('Could not resolve host: api.corvesta.net');
    expect(s.banner).toEqual({
      code: 'CAPTCHA_UNAVAILABLE',
      title: 'Не удалось пройти проверку',
      subtitle: 'Нет связи с сервером',
      details: 'Could not resolve host: api.corvesta.net'
    });
  });

  it('Success without tokens stays signed out', async () => {
    await load({ auth_login: () => ({ kind: 'Success', data: { ...success.data, clientToken: '' } }) });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.banner?.code).toBe('AUTH_BAD_RESPONSE');
    expect(sessionStore.session.user).toBeNull();
    expect(nav).toEqual([]);
  });

  it('Outdated sets the required version and starts the update check', async () => {
    await load({ auth_login: () => ({ kind: 'Outdated', data: { minimum: '2.0.0', message: 'Обновитесь' } }) });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    await settle();
    expect(update.launcherUpdate.state).toMatchObject({ requiredMinimum: '2.0.0', serverMessage: 'Обновитесь' });
    expect(native.count('check_launcher_update')).toBe(1);
    expect(s.banner).toBeNull();
  });

  it('EmailNotVerified opens the recovery panel; resend and a trimmed change', async () => {
    await load({
      auth_login: () => ({ kind: 'EmailNotVerified', data: { message: 'x', recoveryToken: 'rt', maskedEmail: 's***@mail.ru' } }),
      unverified_email_resend: () => ({ kind: 'Rejected', data: { message: 'Подождите', retryAfterSec: 30 } }),
      unverified_email_change: () => ({ kind: 'Sent', data: { message: '' } })
    });
    const { s } = screen();
    s.login = 'a';
    s.password = 'b';
    await s.signIn();
    expect(s.unverified).toEqual({ message: 'x', recoveryToken: 'rt', maskedEmail: 's***@mail.ru' });
    await s.emailAction('resend');
    expect(s.notice).toEqual({ tone: 'err', final: false, text: 'Подождите. Повторить можно через минуту.' });
    s.changeMode = true;
    s.newAddress = '  new@mail.ru  ';
    await s.emailAction('change');
    expect(native.argsOf('unverified_email_change')).toEqual([{ recoveryToken: 'rt', email: 'new@mail.ru' }]);
    expect(s.notice?.text).toBe('Адрес изменён, письмо ушло на new@mail.ru. Открой его, перейди по ссылке и войди ещё раз.');
    expect(s.changeMode).toBe(false);
  });
});

describe('leaving the screen', () => {
  it.each([
    ['the solve', 'captcha_solve', 'token-late', { solves: 1, cancels: 1 }],
    ['the challenge', 'captcha_challenge', { salt: 's' }, { solves: 0, cancels: 0 }]
  ])('while %s is pending stops the search that runs and drops the late answer', async (_, held, late, calls) => {
    let finish: (v: unknown) => void = () => {};
    await load({ [held]: () => new Promise((ok) => (finish = ok)), captcha_cancel: () => null });
    const { s, stop } = screen();
    void s.captcha.solve();
    await settle();
    expect(s.captcha.state).toBe('solving');
    stop();
    finish(late);
    await settle();
    expect({ solves: native.count('captcha_solve'), cancels: native.count('captcha_cancel') }).toEqual(calls);
    expect([s.captcha.state, s.captcha.token]).toEqual(['idle', null]);
  });

  it.each([
    ['idle', false],
    ['solved', true]
  ])('with the captcha %s stops nothing', async (_, solve) => {
    await load({ captcha_cancel: () => null });
    const { s, stop } = screen();
    if (solve) await s.captcha.solve();
    stop();
    expect(native.count('captcha_cancel')).toBe(0);
  });
});

describe('browser sign-in', () => {
  it('opens the address, waits and signs in with the user name as login', async () => {
    await load({
      browser_login_start: () => ({ verificationUrl: 'https://site/verify?c=AB12', userCode: 'AB12', expiresInSec: 360 }),
      browser_login_wait: () => success
    });
    const { s } = screen();
    await s.browserSignIn();
    expect(native.argsOf('open_external_url')).toEqual([{ url: 'https://site/verify?c=AB12' }]);
    expect(nav).toEqual(['/catalog']);
    expect(sessionStore.session.user?.login).toBe('Steve');
    expect(s.browser).toBe('idle');
  });

  it('cancel calls browser_login_cancel and the wait ends with "Вход отменён"', async () => {
    let finish: (v: unknown) => void = () => {};
    await load({
      browser_login_start: () => ({ verificationUrl: 'https://site/v', userCode: 'ZZ', expiresInSec: 360 }),
      browser_login_wait: () => new Promise((ok) => (finish = ok))
    });
    const { s } = screen();
    const running = s.browserSignIn();
    await settle();
    expect([s.browser, s.userCode]).toEqual(['waiting', 'ZZ']);
    s.cancelBrowser();
    expect(native.count('browser_login_cancel')).toBe(1);
    finish({ kind: 'Error', data: { message: 'Вход отменён' } });
    await running;
    expect(s.banner).toEqual({ code: 'BROWSER_LOGIN_FAILED', title: 'Вход отменён', subtitle: 'Можно попробовать ещё раз или войти паролем' });
  });

  it('leaving the screen while waiting cancels the wait', async () => {
    await load({
      browser_login_start: () => ({ verificationUrl: 'https://site/v', userCode: 'ZZ', expiresInSec: 360 }),
      browser_login_wait: () => new Promise(() => {})
    });
    const { s, stop } = screen();
    void s.browserSignIn();
    await settle();
    stop();
    expect(native.count('browser_login_cancel')).toBe(1);
  });

  it('a start refused for want of a network names the connection, not the password way', async () => {
    const offline = 'Нет связи с сервером: Could not resolve host: api.corvesta.net';
    await load({
      browser_login_start: () => {
        throw new Error(offline);
      }
    });
    const { s } = screen();
    await s.browserSignIn();
    expect(s.banner).toEqual({
      code: 'BROWSER_LOGIN_FAILED',
      title: 'Не удалось начать вход через браузер',
      subtitle: 'Проверь интернет-соединение.',
      details: offline
    });
    expect(s.browser).toBe('idle');
  });

  it('a start the server refuses keeps the password way', async () => {
    await load({
      browser_login_start: () => {
        throw new Error('Сервер не принял заявку на вход (HTTP 503)');
      }
    });
    const { s } = screen();
    await s.browserSignIn();
    expect(s.banner?.subtitle).toBe('Попробуй войти паролем');
  });
});

describe('catalog summary', () => {
  it('counts builds and players and picks the featured build', async () => {
    await load({
      list_profiles: () => [
        { id: 'a', title: 'A', onlineNow: 3 },
        { id: 'b', title: 'B', featured: true, onlineNow: 7 },
        { id: 'c', title: 'C' }
      ]
    });
    const { s } = screen();
    await settle();
    expect(s.summary).toMatchObject({ status: 'reachable', loaded: true, empty: false, count: 3, online: 10 });
    expect(s.summary.featured?.id).toBe('b');
  });

  it('a failed list marks the network unreachable', async () => {
    await load({
      list_profiles: () => {
        throw new Error('network: down');
      }
    });
    const { s } = screen();
    await settle();
    expect(s.summary).toMatchObject({ status: 'unreachable', loaded: false });
  });

  it('shows the reason a stored session was refused, once', async () => {
    await load();
    sessionStore.session.rejectReason = 'Сессия отозвана';
    const { s } = screen();
    expect(s.rejectNotice).toBe('Сессия отозвана');
    expect(sessionStore.session.rejectReason).toBeNull();
  });
});
