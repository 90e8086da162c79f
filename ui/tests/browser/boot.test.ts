// The built interface booting in headless Chromium against the real native core.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { answered, launchBrowser, openInterface as open, OUTPUT_DIR, pathOf, waitBooted, type CommandShell, type OpenOptions, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  await s?.close();
  s = null;
});

const openInterface = (path: string, options?: OpenOptions) => open(browser, path, options);

function storedSession(minutesLeft: number) {
  return {
    login: 'steve@corvesta.test',
    uuid: '00000000-0000-0000-0000-000000000001',
    username: 'Steve',
    accessToken: 'access-token-1',
    clientToken: 'client-token-1',
    expire: Date.now() + minutesLeft * 60_000
  };
}

/** Stores a session in the core's session file. */
async function saveSession(shell: CommandShell, minutesLeft: number): Promise<void> {
  const a = await shell.call('session_save', { data: JSON.stringify(storedSession(minutesLeft)) });
  if ('err' in a) throw new Error(`session_save: ${a.err}`);
}

const barTitle = (session: Session) => session.page.locator('.win-title').innerText();
const cspViolations = (session: Session) => session.consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l));

describe('boot', () => {
  it('without a stored session ends on the sign-in screen at "/"', async () => {
    s = await openInterface('/');
    await waitBooted(s.page);
    expect(pathOf(s.page)).toBe('/');
    expect(await s.page.title()).toBe('Corvesta Launcher');
    expect(await s.page.getAttribute('html', 'lang')).toBe('ru');
    expect(await s.page.locator('div.h-full > .app').count()).toBe(1);
    expect(await s.page.locator('.form-inner h1').innerText()).toBe('Вход в аккаунт');
    expect((await barTitle(s)).toLowerCase()).toContain('corvesta · launcher');
    expect(await s.page.evaluate(() => typeof (window as unknown as { __CORVESTA__?: { emit?: unknown } }).__CORVESTA__?.emit)).toBe('function');
    for (const cmd of ['get_launch_mode', 'check_launcher_update', 'set_update_required', 'session_load']) {
      expect(s.shell.count(cmd), cmd).toBeGreaterThan(0);
    }
    expect(s.outside).toEqual([]);
    expect(cspViolations(s)).toEqual([]);
  });

  it('draws Cyrillic in the embedded Manrope with no network', async () => {
    s = await openInterface('/');
    await waitBooted(s.page);
    const fonts = await s.page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family}|${f.weight}|${f.unicodeRange}`);
      return { loaded, manropeCyrillic: document.fonts.check('800 26px Manrope', 'Вход в аккаунт') };
    });
    expect(fonts.manropeCyrillic).toBe(true);
    expect(fonts.loaded.some((f) => f.startsWith('Manrope|') && f.includes('U+400-45F'))).toBe(true);
    expect(s.shell.count('current_os')).toBe(1);
    expect(s.outside).toEqual([]);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await s.page.screenshot({ path: join(OUTPUT_DIR, 'boot-sign-in.png') });
  });

  it.for<[string, string]>([
    ['/', '/catalog'],
    ['/2fa', '/catalog'],
    ['/settings', '/settings']
  ])('a stored session restored on "%s" ends on "%s" without a network call', async ([start, end]) => {
    s = await openInterface(start, { prepare: (shell) => saveSession(shell, 60) });
    await waitBooted(s.page);
    await s.page.waitForURL((u) => u.pathname === end);
    expect(pathOf(s.page)).toBe(end);
    expect(s.shell.count('refresh_session')).toBe(0);
    if (end === '/catalog') {
      expect(await s.page.locator('[data-screen="catalog"]').count()).toBe(1);
      expect((await barTitle(s)).toLowerCase()).toContain('каталог');
    }
  });

  it('a stored session that runs short is renewed once; an unreachable server keeps the player signed in', async () => {
    s = await openInterface('/', { prepare: (shell) => saveSession(shell, 5) });
    await waitBooted(s.page);
    const refreshed = s.shell.answers.filter((c) => c.cmd === 'refresh_session');
    expect(refreshed).toHaveLength(1);
    expect(answered(refreshed[0]!.answer)).toBe(true);
    expect(refreshed[0]?.args).toEqual({ accessToken: 'access-token-1', clientToken: 'client-token-1', username: 'Steve' });
    await s.page.waitForURL((u) => u.pathname === '/catalog');
  });

  it('uninstall mode goes to "/uninstall"', async () => {
    let mode: unknown = null;
    s = await openInterface('/', {
      shellArgs: ['--uninstall'],
      prepare: async (shell) => {
        const a = await shell.call('get_launch_mode');
        mode = 'ok' in a ? a.ok : null;
      }
    });
    expect(mode).toBe('uninstall');
    await waitBooted(s.page);
    expect(pathOf(s.page)).toBe('/uninstall');
    expect(await s.page.locator('.un-title').innerText()).toBe('Удалить Corvesta Launcher?');
    expect(s.shell.count('install_launcher_update')).toBe(0);
  });
});

describe('routes', () => {
  it.each([
    ['/no/such/place?x=1', '404', 'Not Found'],
    ['/dev/l31?preview=1', '404', 'Not found']
  ])('"%s" serves the start document and shows the error page', async (path, status, message) => {
    s = await openInterface(path);
    await waitBooted(s.page);
    expect(await s.page.title()).toBe('Corvesta Launcher');
    expect(await s.page.locator('[data-error-page] h1').innerText()).toBe(status);
    expect(await s.page.locator('[data-error-page] p').innerText()).toBe(message);
    expect((await barTitle(s)).toLowerCase()).toContain('launcher');
  });

  it.each([
    ['/card/alpha/settings', 'Настройки сборки', 'warm'],
    ['/card/alpha', 'Сборка', 'warm'],
    ['/error/no-connection', 'Нет соединения', 'err'],
    ['/error/crashed?slug=alpha', 'Crash report', 'err']
  ])('"%s" shows its screen under the title "%s"', async (path, title, status) => {
    s = await openInterface(path);
    await waitBooted(s.page);
    expect(pathOf(s.page)).toBe(path.split('?')[0]);
    expect((await barTitle(s)).toLowerCase()).toContain(title.toLowerCase());
    expect(await s.page.locator(`.win-title .dot.${status}`).count()).toBe(1);
    expect(await s.page.locator('.app-screen > *').count()).toBeGreaterThan(0);
  });
});

describe('launch without a session', () => {
  it('"/download/alpha" sends the player to sign in with the way back to the card', async () => {
    s = await openInterface('/download/alpha');
    await waitBooted(s.page);
    await s.page.waitForURL((u) => u.pathname === '/' && u.search === '?from=%2Fcard%2Falpha');
    expect(s.shell.count('launch_v2')).toBe(0);
  });
});

describe('window bar', () => {
  it('minimises, closes and drags the window through the framework', async () => {
    s = await openInterface('/');
    await waitBooted(s.page);
    await s.page.getByRole('button', { name: 'Свернуть' }).click();
    await s.page.getByRole('button', { name: 'Закрыть' }).click();
    const bar = s.page.locator('.win-spacer');
    await bar.click();
    await bar.dblclick();
    const ops = s.framework.map((c) => c.cmd);
    expect(ops.slice(0, 2)).toEqual(['plugin:window|minimize', 'plugin:window|close']);
    expect(ops).toContain('plugin:window|start_dragging');
    expect(ops).toContain('plugin:window|toggle_maximize');
  });
});
