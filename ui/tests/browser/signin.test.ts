// The sign-in roads end to end: headless Chromium, the real native core (command-shell) and the
// project's fakenet on 127.0.0.1 answering as the backend. The captcha is a real proof of work
// that the core solves; the test checks every solution it sends.
import { createHash, randomBytes, randomInt } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { bodyOf, FakeNet, type Seen } from './fakenet';
import { launchBrowser, openInterface, OUTPUT_DIR, pathOf, waitBooted, type CommandShell, type OpenOptions, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;
let net: FakeNet | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  await s?.close();
  s = null;
  await net?.stop();
  net = null;
});

const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();
const sha256 = (t: string) => createHash('sha256').update(t, 'utf8').digest('hex');

async function fakenet(): Promise<FakeNet> {
  net = await new FakeNet().start();
  await net.route('GET', '/api/v2/servers/catalog', { json: [] });
  return net;
}

async function open(path: string, n: FakeNet, options: OpenOptions = {}): Promise<Session> {
  s = await openInterface(browser, path, { ...options, shellEnv: { CORVESTA_LAUNCHER_BACKEND_URL: n.origin, ...(options.shellEnv ?? {}) } });
  return s;
}

// --- the backend's sign-in routes ------------------------------------------------

const AUTH = '/api/v1/yggdrasil/authserver/authenticate';
const CHALLENGE = '/api/v1/captcha/challenge';
const MAX_NUMBER = 20_000;

interface Puzzle {
  salt: string;
  challenge: string;
}

/** Fresh proof-of-work puzzles, one per challenge request. */
async function serveCaptcha(n: FakeNet, count = 6): Promise<Puzzle[]> {
  const puzzles: Puzzle[] = [];
  for (let i = 0; i < count; i++) {
    const salt = randomBytes(8).toString('hex');
    puzzles.push({ salt, challenge: sha256(`${salt}${randomInt(MAX_NUMBER)}`) });
  }
  await n.script(
    'GET',
    CHALLENGE,
    puzzles.map((p) => ({
      json: { algorithm: 'SHA-256', challenge: p.challenge, salt: p.salt, maxnumber: MAX_NUMBER, signature: `sig-${p.salt}`, expires: Date.now() + 600_000 }
    }))
  );
  return puzzles;
}

/** The solution a sign-in request carries, checked against the puzzles handed out. */
function solution(r: Seen, puzzles: Puzzle[]): string {
  const launcher = bodyOf(r).launcher as { captchaToken?: unknown };
  expect(launcher.captchaToken).toEqual(expect.any(String));
  const token = JSON.parse(Buffer.from(String(launcher.captchaToken), 'base64').toString('utf8')) as Record<string, unknown>;
  const p = puzzles.find((x) => x.salt === token.salt);
  expect(p, 'the token answers a challenge that was handed out').toBeDefined();
  expect(token.challenge).toBe(p!.challenge);
  expect(sha256(`${p!.salt}${String(token.number)}`)).toBe(p!.challenge);
  expect(token.signature).toBe(`sig-${p!.salt}`);
  return String(launcher.captchaToken);
}

const PROFILE = { id: 'uuid-1', name: 'Steve' };

/** steve / secret signs in; with `totp` the account also wants that one-time code. */
async function serveAuth(n: FakeNet, totp: string | null): Promise<void> {
  await n.route('POST', AUTH, { status: 403, json: { error: 'ForbiddenOperationException', errorMessage: 'Неверный логин или пароль' } });
  const account = { '/username': 'steve', '/password': 'secret' };
  const success = { json: { accessToken: 'access-1', clientToken: 'client-1', selectedProfile: PROFILE } };
  if (totp === null) {
    await n.route('POST', AUTH, success, { bodyHas: account });
    return;
  }
  await n.route(
    'POST',
    AUTH,
    { status: 403, json: { error: 'ForbiddenOperationException', cause: 'NeedTotp', errorMessage: 'Нужен код' } },
    { bodyHas: account }
  );
  await n.route('POST', AUTH, success, { bodyHas: { ...account, '/launcher/totpCode': totp } });
}

function sessionFile(shell: CommandShell): string {
  return join(shell.home, '.local/share/Corvesta/config/session.bin');
}

async function storedSession(shell: CommandShell): Promise<Record<string, unknown> | null> {
  const a = await shell.call('session_load');
  return 'ok' in a && typeof a.ok === 'string' ? (JSON.parse(a.ok) as Record<string, unknown>) : null;
}

async function typePassword(page: Page, login = 'steve', password = 'secret'): Promise<void> {
  await page.fill('#lf-login', login);
  await page.fill('#lf-pwd', password);
  await page.locator('[data-submit]').click();
}

describe('password sign-in', () => {
  it('lands on "/catalog" and the session file holds the session', async () => {
    const n = await fakenet();
    const puzzles = await serveCaptcha(n);
    await serveAuth(n, null);
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await typePassword(page);
    await page.waitForURL((u) => u.pathname === '/catalog');
    const sent = await n.requests(AUTH);
    expect(sent).toHaveLength(1);
    solution(sent[0]!, puzzles);
    expect(bodyOf(sent[0]!)).toMatchObject({ username: 'steve', password: 'secret', launcher: { totpCode: null } });
    expect(await n.count(CHALLENGE)).toBe(1);
    await expect.poll(() => existsSync(sessionFile(s!.shell))).toBe(true);
    expect(await storedSession(s!.shell)).toMatchObject({
      login: 'steve',
      uuid: 'uuid-1',
      username: 'Steve',
      accessToken: 'access-1',
      clientToken: 'client-1'
    });
    expect(readFileSync(sessionFile(s!.shell)).includes(Buffer.from('secret'))).toBe(false);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain('secret');
    expect(await page.evaluate(() => localStorage.getItem('cv.launcher.login'))).toBe('steve');
    await shot(page, 'signed-in-catalog');
  });

  it('a wrong password shows the server’s text and the next try solves a new captcha', async () => {
    const n = await fakenet();
    const puzzles = await serveCaptcha(n);
    await serveAuth(n, null);
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await typePassword(page, 'steve', 'wrong');
    await page.waitForSelector('[data-code="AUTH_BAD_CREDENTIALS"]');
    expect(await text(page, '[data-code] b')).toBe('Неверный логин или пароль');
    expect(await page.inputValue('#lf-pwd')).toBe('wrong');
    expect(await page.locator('[data-captcha="idle"]').count()).toBe(1);
    await shot(page, 'sign-in-wrong-password');
    await page.fill('#lf-pwd', 'secret');
    await page.locator('[data-submit]').click();
    await page.waitForURL((u) => u.pathname === '/catalog');
    const [first, second] = await n.requests(AUTH);
    expect(solution(first!, puzzles)).not.toBe(solution(second!, puzzles));
  });
});

describe('unverified address', () => {
  it('EmailNotVerified opens the recovery panel; a resend and a changed address reach the backend', async () => {
    const n = await fakenet();
    await serveCaptcha(n);
    await n.route('POST', AUTH, {
      status: 403,
      json: {
        error: 'ForbiddenOperationException',
        cause: 'EmailNotVerified',
        errorMessage: 'Почта не подтверждена',
        recoveryToken: 'rt-1',
        maskedEmail: 's***@mail.example'
      }
    });
    await n.route('POST', '/api/v2/auth/unverified/resend', { json: {} });
    await n.route('POST', '/api/v2/auth/unverified/change-email', { json: {} });
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await typePassword(page);
    await page.waitForSelector('[data-panel="unverified"]');
    expect(await text(page, '[data-panel="unverified"] p')).toBe('Письмо с подтверждением ушло на s***@mail.example. Пока адрес не подтверждён, войти нельзя.');
    await page.getByRole('button', { name: 'Выслать письмо ещё раз' }).click();
    await page.waitForSelector('[data-notice="ok"]');
    expect(await text(page, '[data-notice]')).toBe('Письмо отправлено ещё раз. Если его нет во входящих, загляни в «Спам».');
    expect(bodyOf((await n.requests('/api/v2/auth/unverified/resend'))[0]!)).toEqual({ recoveryToken: 'rt-1' });
    await shot(page, 'sign-in-unverified');
    await page.getByRole('button', { name: 'Указать другой адрес' }).click();
    await page.fill('#uv-email', '  new@mail.example ');
    await page.getByRole('button', { name: 'Сменить адрес' }).click();
    await page.waitForFunction(() => /Адрес изменён/.test(document.querySelector('[data-notice]')?.textContent ?? ''));
    expect(await text(page, '[data-notice]')).toBe('Адрес изменён, письмо ушло на new@mail.example. Открой его, перейди по ссылке и войди ещё раз.');
    expect(bodyOf((await n.requests('/api/v2/auth/unverified/change-email'))[0]!)).toEqual({ email: 'new@mail.example', recoveryToken: 'rt-1' });
    await page.getByRole('button', { name: 'Назад ко входу' }).click();
    expect(await page.inputValue('#lf-login')).toBe('steve');
    expect(await page.inputValue('#lf-pwd')).toBe('secret');
  });
});

describe('one-time code', () => {
  it('NeedTotp goes to "/2fa"; a wrong code reads the exact text; the right one lands on "/catalog"', async () => {
    const n = await fakenet();
    const puzzles = await serveCaptcha(n);
    await serveAuth(n, '123456');
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await typePassword(page);
    await page.waitForURL((u) => u.pathname === '/2fa');
    expect(await text(page, '.lead')).toBe('На аккаунте steve привязано приложение-аутентификатор.');
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain('secret');
    await shot(page, 'two-factor');
    await page.locator('.cell').first().focus();
    await page.keyboard.type('554321');
    // A click into a filled cell selects its digit, so the typed one replaces it.
    await page.locator('.cell').first().click();
    await page.keyboard.type('6');
    await page.locator('[data-submit]').click();
    await page.waitForSelector('[data-error]');
    expect(await text(page, '[data-error]')).toBe('Неверный код. Попробуй ещё раз или используй recovery-код.');
    expect(await page.locator('.cell.filled').count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Цифра 1 из 6');
    await shot(page, 'two-factor-wrong-code');
    await page.locator('.cell').first().focus();
    await page.keyboard.type('123456');
    await page.locator('[data-submit]').click();
    await page.waitForURL((u) => u.pathname === '/catalog');
    const sent = await n.requests(AUTH);
    expect(sent.map((r) => (bodyOf(r).launcher as { totpCode: unknown }).totpCode)).toEqual([null, '654321', '123456']);
    expect(new Set(sent.map((r) => solution(r, puzzles))).size).toBe(3);
    expect(await storedSession(s!.shell)).toMatchObject({ login: 'steve', username: 'Steve', accessToken: 'access-1' });
  });
});

// --- sign-in through the browser -----------------------------------------------------

const START = '/api/v1/yggdrasil/authserver/browser-login/start';
const EXCHANGE = '/api/v1/yggdrasil/authserver/browser-login/exchange';

async function serveBrowserLogin(n: FakeNet): Promise<void> {
  await n.route('POST', START, {
    json: { requestId: 'req-1', verificationUrl: 'https://corvesta.net/device?code=WXYZ', userCode: 'WXYZ', expiresInSec: 360 }
  });
  await n.route('POST', EXCHANGE, { status: 400, json: { error: 'invalid_grant', errorMessage: 'Код не подошёл' } });
  await n.route(
    'POST',
    EXCHANGE,
    { json: { accessToken: 'access-b', clientToken: 'client-b', selectedProfile: PROFILE } },
    { bodyHas: { '/code': 'code-1', '/requestId': 'req-1' } }
  );
}

/** The player's browser coming back: a plain HTTP GET to the launcher's loopback callback. */
function callBack(port: number, query: string): Promise<number> {
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port, path: `/callback?${query}`, method: 'GET' }, (res) => {
      res.resume();
      res.on('end', () => ok(res.statusCode ?? 0));
    });
    req.on('error', fail);
    req.end();
  });
}

describe('browser sign-in', () => {
  it('completes when the website calls the launcher back with the code', async () => {
    const n = await fakenet();
    await serveBrowserLogin(n);
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await page.getByRole('button', { name: 'Войти через браузер' }).click();
    await page.waitForSelector('[data-user-code]');
    expect(await text(page, '[data-user-code]')).toBe('WXYZ');
    expect(s!.shell.desktop.some((d) => JSON.stringify(d).includes('https://corvesta.net/device?code=WXYZ'))).toBe(true);
    await shot(page, 'browser-wait');
    const [start] = await n.requests(START);
    const body = bodyOf(start!);
    expect(body.redirectPort).toEqual(expect.any(Number));
    expect(body.state).toEqual(expect.any(String));
    // A callback with someone else's state changes nothing.
    expect(await callBack(Number(body.redirectPort), `code=code-1&state=not-${encodeURIComponent(String(body.state))}`)).toBe(400);
    expect(await n.count(EXCHANGE)).toBe(0);
    expect(await page.locator('[data-user-code]').count()).toBe(1);
    expect(await callBack(Number(body.redirectPort), `code=code-1&state=${encodeURIComponent(String(body.state))}`)).toBe(200);
    await page.waitForURL((u) => u.pathname === '/catalog');
    expect(await storedSession(s!.shell)).toMatchObject({
      login: 'Steve',
      uuid: 'uuid-1',
      username: 'Steve',
      accessToken: 'access-b',
      clientToken: 'client-b'
    });
  });

  it('cancel ends the wait with "Вход отменён"', async () => {
    const n = await fakenet();
    await serveBrowserLogin(n);
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await page.getByRole('button', { name: 'Войти через браузер' }).click();
    await page.waitForSelector('[data-user-code]');
    await page.getByRole('button', { name: 'Отмена' }).click();
    await page.waitForSelector('[data-code="BROWSER_LOGIN_FAILED"]');
    expect(await text(page, '[data-code] b')).toBe('Вход отменён');
    expect(await page.locator('#lf-login').count()).toBe(1);
    expect(await n.count(EXCHANGE)).toBe(0);
    await shot(page, 'browser-cancelled');
  });
});

describe('captcha', () => {
  it('leaving the screen while the captcha is solved stops the native search', async () => {
    const n = await fakenet();
    // No number solves this one, and the range is far beyond the search's bound.
    await n.route('GET', CHALLENGE, {
      json: { algorithm: 'SHA-256', challenge: '0'.repeat(64), salt: 'hopeless', maxnumber: Number.MAX_SAFE_INTEGER, signature: 'sig', expires: null }
    });
    await serveBrowserLogin(n);
    await open('/', n);
    const page = s!.page;
    await waitBooted(page);
    await page.locator('[data-captcha] button').click();
    await page.waitForSelector('[data-captcha="solving"]');
    await expect.poll(() => s!.shell.count('captcha_solve')).toBe(1);
    // The browser sign-in succeeds meanwhile and takes the player to the catalog.
    await page.getByRole('button', { name: 'Войти через браузер' }).click();
    await page.waitForSelector('[data-user-code]');
    const body = bodyOf((await n.requests(START))[0]!);
    expect(await callBack(Number(body.redirectPort), `code=code-1&state=${encodeURIComponent(String(body.state))}`)).toBe(200);
    await page.waitForURL((u) => u.pathname === '/catalog');
    await expect.poll(() => s!.shell.count('captcha_cancel')).toBe(1);
    await expect.poll(() => s!.shell.answers.find((a) => a.cmd === 'captcha_solve')?.answer, { timeout: 60_000 }).toEqual({ err: 'Решение капчи остановлено' });
  });
});

// --- the other screens of an account ---------------------------------------------

describe('no-connection screen', () => {
  it('turns back once the backend answers', async () => {
    const n = await fakenet();
    await n.route('GET', '/api/v2/servers/catalog', { status: 503, body: 'down' });
    await open('/error/no-connection', n);
    const page = s!.page;
    await waitBooted(page);
    await page.waitForFunction(() => /HTTP 503/.test(document.querySelector('[data-api]')?.textContent ?? ''));
    expect(await page.getAttribute('[data-api-dot]', 'data-api-dot')).toBe('warn');
    await shot(page, 'no-connection-503');
    await n.unroute('GET', '/api/v2/servers/catalog');
    await n.route('GET', '/api/v2/servers/catalog', { json: [] });
    await page.waitForURL((u) => u.pathname === '/catalog', { timeout: 30_000 });
  });
});

describe('profile', () => {
  it('reads the four account calls at once; a failed one leaves its part empty and says so', async () => {
    const n = await fakenet();
    await n.route('POST', '/api/v1/launcher/user-by-token', { json: { user: { username: 'Steve', balance: 1250.5 } } });
    await n.route('GET', '/api/v1/launcher/me/playtime', {
      json: {
        totalMinutes: 125,
        totalHours: 2,
        perServer: [
          { serverSlug: 'alpha', minutes: 120 },
          { serverSlug: 'gone', minutes: 5 }
        ]
      }
    });
    await n.route('GET', '/api/v1/launcher/me/achievements/summary', { json: { unlocked: 3, total: 10 } });
    await n.route('GET', '/api/v1/launcher/me/privileges', { status: 500, body: 'boom' });
    await open('/profile', n, {
      prepare: async (shell) => {
        const session = { login: 'steve', uuid: 'uuid-1', username: 'Steve', accessToken: 'access-1', clientToken: 'client-1', expire: Date.now() + 3_600_000 };
        expect(await shell.call('session_save', { data: JSON.stringify(session) })).toEqual({ ok: null });
      }
    });
    const page = s!.page;
    await waitBooted(page);
    await page.waitForSelector('[data-stats-failed]');
    expect(await text(page, '.name')).toBe('steve');
    expect(await text(page, '[data-balance]')).toBe((1250.5).toLocaleString('ru-RU', { maximumFractionDigits: 2 }));
    expect(await text(page, '[data-total]')).toBe('2 ч 5 мин');
    expect(await text(page, '[data-no-privileges]')).toBe('Активных привилегий нет. Их можно купить на сайте — там же видно, что даёт каждый уровень.');
    for (const path of ['/api/v1/launcher/me/playtime', '/api/v1/launcher/me/achievements/summary', '/api/v1/launcher/me/privileges']) {
      expect((await n.requests(path))[0]?.headers.Authorization ?? (await n.requests(path))[0]?.headers.authorization).toBe('Bearer access-1');
    }
    expect(pathOf(page)).toBe('/profile');
    await shot(page, 'profile');
  });
});
