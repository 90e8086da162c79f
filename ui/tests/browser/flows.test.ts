// The main roads through the interface, in headless Chromium against the real
// native core, with a fake backend on 127.0.0.1. A road whose native command
// has not landed yet is skipped with the name of the missing command.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it, type TestContext } from 'vitest';
import { FakeBackend } from './backend';
import { answered, launchBrowser, openInterface, OUTPUT_DIR, pathOf, waitBooted, type CommandShell, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;
let api: FakeBackend | null = null;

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
  await api?.stop();
  api = null;
});

const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();

async function backend(): Promise<FakeBackend> {
  api = await new FakeBackend().start();
  return api;
}

async function open(path: string, b: FakeBackend, options: Parameters<typeof openInterface>[2] = {}): Promise<Session> {
  s = await openInterface(browser, path, { ...options, shellEnv: { CORVESTA_LAUNCHER_BACKEND_URL: b.origin, ...(options.shellEnv ?? {}) } });
  return s;
}

/** Skips the test unless the core answers every one of the commands (anything but "not found"). */
async function need(ctx: TestContext, shell: CommandShell, cmds: [string, Record<string, unknown>?][]): Promise<void> {
  for (const [cmd, args] of cmds) {
    if (!answered(await shell.call(cmd, args ?? {}))) ctx.skip(`the core has no ${cmd} yet`);
  }
}

const catalog = [
  { slug: 'alpha', name: 'Альфа', mcVersion: '1.20.1', loader: 'Forge', online: 12, max: 50, tps: 19.8, tags: ['tech'], tagLabels: ['Техно'], hasBuild: true },
  { slug: 'beta', name: 'Бета', mcVersion: '1.21', loader: 'NeoForge', online: 3, max: 20, tps: 20, featured: true, hasBuild: true },
  {
    slug: 'gamma',
    name: 'Гамма',
    mcVersion: '1.12.2',
    online: 0,
    max: 0,
    tps: null,
    hasBuild: false,
    description: 'Первая строка<br>вторая <script>window.__pwned = 1</script>&lt;b&gt;жирный&lt;/b&gt;'
  }
];

function serveCatalog(b: FakeBackend): void {
  b.on('GET', '/api/v2/servers/catalog', () => ({ json: catalog }));
  b.on('GET', '/api/v2/servers/network-uptime', () => ({ json: { uptimePercent: 99.9 } }));
}

describe('catalog', () => {
  it('lists the backend’s servers and a favourite survives a reload', async (ctx) => {
    const b = await backend();
    serveCatalog(b);
    await open('/catalog', b);
    await need(ctx, s!.shell, [['list_profiles', { accessToken: null }], ['favorites_load']]);
    const page = s!.page;
    await waitBooted(page);
    await page.waitForSelector('[data-card]');
    expect(await page.locator('[data-card] h3').allInnerTexts()).toEqual(['Бета', 'Альфа', 'Гамма']);
    expect(await text(page, '.hero h1')).toBe('3 сборок. Один лаунчер.');
    await page.locator('[data-card="gamma"] [data-star]').click();
    await expect.poll(() => s!.shell.count('favorites_save')).toBeGreaterThan(0);
    expect(pathOf(page)).toBe('/catalog');
    await shot(page, 'catalog');
    await page.reload();
    await waitBooted(page);
    await page.waitForSelector('[data-card]');
    expect(await page.locator('[data-card] h3').first().innerText()).toBe('Гамма');
    expect(await page.locator('[data-card="gamma"] [data-star]').getAttribute('aria-label')).toBe('Убрать из избранного');
  });

  it('a description with a script tag shows as plain text on the card', async (ctx) => {
    const b = await backend();
    serveCatalog(b);
    await open('/card/gamma', b);
    await need(ctx, s!.shell, [['get_profile', { slug: 'gamma', accessToken: null }]]);
    const page = s!.page;
    await waitBooted(page);
    await page.waitForSelector('[data-description] p');
    expect(await page.locator('[data-description] p').allInnerTexts()).toEqual(['Первая строка', 'вторая window.__pwned = 1<b>жирный</b>']);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator('[data-description] b').count()).toBe(0);
    expect(await page.locator('[data-play]').innerText()).toContain('Сборка готовится');
    expect(await page.locator('[data-play]').isDisabled()).toBe(true);
    await shot(page, 'card');
  });
});

// --- sign-in -------------------------------------------------------------------

const SALT = 'corvcheck-salt';
const NUMBER = 1234;

function serveCaptcha(b: FakeBackend): void {
  const challenge = createHash('sha256').update(`${SALT}${NUMBER}`).digest('hex');
  b.on('GET', '/api/v1/captcha/challenge', () => ({
    json: { algorithm: 'SHA-256', challenge, salt: SALT, maxnumber: 5000, signature: 'sig', expires: Date.now() + 600_000 }
  }));
}

const success = { accessToken: 'access-1', clientToken: 'client-1', selectedProfile: { id: 'uuid-1', name: 'Steve' } };

function serveAuth(b: FakeBackend, code: string | null): void {
  b.on('POST', '/api/v1/yggdrasil/authserver/authenticate', (r) => {
    const launcher = (r.json().launcher ?? {}) as { totpCode?: string | null };
    if (code === null || launcher.totpCode === code) return { json: success };
    return { status: 403, json: { error: 'ForbiddenOperationException', cause: 'NeedTotp', errorMessage: 'Нужен код' } };
  });
}

function sessionFile(shell: CommandShell): string {
  return join(shell.home, '.local/share/Corvesta/config/session.bin');
}

async function signInWithPassword(page: Page): Promise<void> {
  await page.fill('#lf-login', 'steve');
  await page.fill('#lf-pwd', 'secret');
  await page.locator('[data-submit]').click();
}

describe('password sign-in', () => {
  const cmds: [string, Record<string, unknown>?][] = [['captcha_challenge'], ['auth_login', { login: ' ', password: '' }], ['session_load']];

  it('lands on "/catalog" and the session file holds the session', async (ctx) => {
    const b = await backend();
    serveCaptcha(b);
    serveAuth(b, null);
    serveCatalog(b);
    await open('/', b);
    await need(ctx, s!.shell, cmds);
    const base = b.count('/api/v1/captcha/challenge');
    const page = s!.page;
    await waitBooted(page);
    await signInWithPassword(page);
    await page.waitForURL((u) => u.pathname === '/catalog');
    expect(b.count('/api/v1/captcha/challenge') - base).toBe(1);
    const sent = b.requests.find((r) => r.path === '/api/v1/yggdrasil/authserver/authenticate')?.json();
    expect((sent?.launcher as Record<string, unknown>)?.captchaToken).toEqual(expect.any(String));
    await expect.poll(() => existsSync(sessionFile(s!.shell))).toBe(true);
    const loaded = await s!.shell.call('session_load');
    expect('ok' in loaded ? JSON.parse(String(loaded.ok)) : null).toMatchObject({ login: 'steve', username: 'Steve', accessToken: 'access-1' });
    expect(readFileSync(sessionFile(s!.shell)).includes(Buffer.from('secret'))).toBe(false);
  });

  it('NeedTotp goes to "/2fa"; a wrong code reads the exact text; the right one lands on "/catalog"', async (ctx) => {
    const b = await backend();
    serveCaptcha(b);
    serveAuth(b, '123456');
    serveCatalog(b);
    await open('/', b);
    await need(ctx, s!.shell, cmds);
    const base = b.count('/api/v1/captcha/challenge');
    const page = s!.page;
    await waitBooted(page);
    await signInWithPassword(page);
    await page.waitForURL((u) => u.pathname === '/2fa');
    expect(await text(page, '.lead')).toBe('На аккаунте steve привязано приложение-аутентификатор.');
    await shot(page, 'two-factor');
    await page.locator('.cell').first().focus();
    await page.keyboard.type('654321');
    await page.locator('[data-submit]').click();
    await page.waitForSelector('[data-error]');
    expect(await text(page, '[data-error]')).toBe('Неверный код. Попробуй ещё раз или используй recovery-код.');
    expect(await page.locator('.cell.filled').count()).toBe(0);
    await page.locator('.cell').first().focus();
    await page.keyboard.type('123456');
    await page.locator('[data-submit]').click();
    await page.waitForURL((u) => u.pathname === '/catalog');
    expect(b.count('/api/v1/captcha/challenge') - base).toBe(3);
  });
});

describe('browser sign-in', () => {
  it('cancel ends the wait with "Вход отменён"', async (ctx) => {
    const b = await backend();
    b.on('POST', '/api/v1/yggdrasil/authserver/browser-login/start', () => ({
      json: { verificationUrl: 'https://corvesta.net/device?code=WXYZ', userCode: 'WXYZ', expiresInSec: 360 }
    }));
    await open('/', b);
    await need(ctx, s!.shell, [['browser_login_cancel']]);
    const page = s!.page;
    await waitBooted(page);
    await page.getByRole('button', { name: 'Войти через браузер' }).click();
    await page.waitForSelector('[data-user-code]');
    expect(await text(page, '[data-user-code]')).toBe('WXYZ');
    await shot(page, 'browser-wait');
    await page.getByRole('button', { name: 'Отмена' }).click();
    await page.waitForSelector('[data-code="BROWSER_LOGIN_FAILED"]');
    expect(await text(page, '[data-code] b')).toBe('Вход отменён');
  });
});

describe('no-connection screen', () => {
  it('turns back once the backend answers', async (ctx) => {
    const b = await backend();
    let up = false;
    b.on('GET', '/api/v2/servers/catalog', () => (up ? { json: [] } : { status: 503, body: 'down' }));
    await open('/error/no-connection', b);
    await need(ctx, s!.shell, [['net_probe']]);
    const page = s!.page;
    await waitBooted(page);
    await page.waitForFunction(() => /HTTP 503/.test(document.querySelector('[data-api]')?.textContent ?? ''));
    expect(await page.getAttribute('[data-api-dot]', 'data-api-dot')).toBe('warn');
    up = true;
    await page.waitForURL((u) => u.pathname === '/catalog', { timeout: 30_000 });
  });
});

describe('profile', () => {
  it('reads the four account calls at once; a failed one leaves its part empty and says so', async (ctx) => {
    const b = await backend();
    serveCatalog(b);
    b.on('POST', '/api/v1/launcher/user-by-token', () => ({ json: { user: { username: 'Steve', balance: 1250.5 } } }));
    b.on('GET', '/api/v1/launcher/me/playtime', () => ({
      json: { totalMinutes: 125, totalHours: 2, perServer: [{ serverSlug: 'alpha', minutes: 120 }, { serverSlug: 'gone', minutes: 5 }] }
    }));
    b.on('GET', '/api/v1/launcher/me/achievements/summary', () => ({ json: { unlocked: 3, total: 10 } }));
    b.on('GET', '/api/v1/launcher/me/privileges', () => ({ status: 500, body: 'boom' }));
    let stored = false;
    await open('/profile', b, {
      prepare: async (shell) => {
        const session = { login: 'steve', uuid: 'uuid-1', username: 'Steve', accessToken: 'access-1', clientToken: 'client-1', expire: Date.now() + 3_600_000 };
        const a = await shell.call('session_save', { data: JSON.stringify(session) });
        stored = answered(a) && !('err' in a);
      }
    });
    if (!stored) ctx.skip('the core has no session_save yet');
    await need(ctx, s!.shell, [['get_me', { accessToken: 'x' }]]);
    const page = s!.page;
    await waitBooted(page);
    await page.waitForSelector('[data-stats-failed]');
    expect(await text(page, '.name')).toBe('steve');
    expect(await text(page, '[data-balance]')).toBe((1250.5).toLocaleString('ru-RU', { maximumFractionDigits: 2 }));
    expect(await text(page, '[data-total]')).toBe('2 ч 5 мин');
    expect(await text(page, '[data-no-privileges]')).toBe('Активных привилегий нет. Их можно купить на сайте — там же видно, что даёт каждый уровень.');
    for (const path of ['/api/v1/launcher/me/playtime', '/api/v1/launcher/me/achievements/summary', '/api/v1/launcher/me/privileges']) {
      expect(b.requests.find((r) => r.path === path)?.headers.authorization).toBe('Bearer access-1');
    }
    await shot(page, 'profile');
  });
});

// Needs the install pipeline, a served build and the test game on a real JVM.
it.todo('Play on a small test build shows progress, reaches "Клиент запущен" and returns to the card when the game exits');
it.todo('"Прервать" during the download is answered CANCELLED and shows no error');
