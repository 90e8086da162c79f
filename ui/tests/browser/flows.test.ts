// The main roads through the interface, in headless Chromium against the real
// native core, with a fake backend on 127.0.0.1. A road whose native command
// the core does not answer fails with the name of the missing command.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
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

/** Fails the test unless the core answers every one of the commands (anything but "not found"). */
async function need(shell: CommandShell, cmds: [string, Record<string, unknown>?][]): Promise<void> {
  for (const [cmd, args] of cmds) {
    expect(answered(await shell.call(cmd, args ?? {})), `the core answers ${cmd}`).toBe(true);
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
  it('lists the backend’s servers and a favourite survives a reload', async () => {
    const b = await backend();
    serveCatalog(b);
    await open('/catalog', b);
    await need(s!.shell, [['list_profiles', { accessToken: null }], ['favorites_load']]);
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

  it('a description with a script tag shows as plain text on the card', async () => {
    const b = await backend();
    serveCatalog(b);
    await open('/card/gamma', b);
    await need(s!.shell, [['get_profile', { slug: 'gamma', accessToken: null }]]);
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

// The sign-in roads, the no-connection screen and the profile run against fakenet in signin.test.ts.
// Play on the demo build and "Прервать" during its download run in play.test.ts.
