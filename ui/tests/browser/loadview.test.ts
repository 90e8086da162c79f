// The load-progress view in headless Chromium against the real native core.
// A release enrols no build, so these tests build the interface once more with
// one build enrolled. The launch itself is held at `launch_v2`; the game's
// events then arrive as the core sends them while a game loads.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { FakeBackend } from './backend';
import { answered, launchBrowser, openInterface, OUTPUT_DIR, pathOf, UI_DIR, waitBooted, type Session } from './harness';

const ENROLLED_DIST = join(OUTPUT_DIR, 'dist-enrolled');
const PID = 4242;
const GiB = 1024 ** 3;

let browser: Browser;
let s: Session | null = null;
let api: FakeBackend | null = null;

beforeAll(async () => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  rmSync(ENROLLED_DIST, { recursive: true, force: true });
  const build = spawnSync('npm', ['run', 'build'], {
    cwd: UI_DIR,
    env: { ...process.env, VITE_CV_LOAD_COVER_ENROL: 'alpha', CV_UI_OUT: ENROLLED_DIST },
    encoding: 'utf8'
  });
  if (build.status !== 0) throw new Error(`the enrolled build failed:\n${build.stdout}\n${build.stderr}`);
  browser = await launchBrowser();
}, 300_000);

afterAll(async () => {
  await browser?.close();
  rmSync(ENROLLED_DIST, { recursive: true, force: true });
});

afterEach(async () => {
  await s?.close();
  s = null;
  await api?.stop();
  api = null;
});

const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();

const profile = {
  slug: 'alpha',
  name: 'Альфа',
  subtitle: 'Техно и магия',
  mcVersion: '1.20.1',
  loader: 'Forge',
  modsCount: 142,
  online: 21,
  max: 100,
  tps: 19.8,
  tags: ['tech'],
  tagLabels: ['Техно'],
  hasBuild: true
};

/** Signs a player in, serves the catalog and opens the launch screen with the launch held. */
async function launching(): Promise<Session> {
  api = await new FakeBackend().start();
  api.on('GET', '/api/v2/servers/catalog', () => ({ json: [profile] }));
  api.on('POST', '/api/v1/yggdrasil/authserver/refresh', () => ({
    json: { accessToken: 'access-2', clientToken: 'client-1', selectedProfile: { id: 'uuid-1', name: 'Steve' } }
  }));
  s = await openInterface(browser, '/download/alpha', {
    distDir: ENROLLED_DIST,
    hold: ['launch_v2'],
    shellEnv: { CORVESTA_LAUNCHER_BACKEND_URL: api.origin },
    prepare: async (shell) => {
      const session = { login: 'steve', uuid: 'uuid-1', username: 'Steve', accessToken: 'access-1', clientToken: 'client-1', expire: Date.now() + 3_600_000 };
      const a = await shell.call('session_save', { data: JSON.stringify(session) });
      if (!answered(a) || 'err' in a) throw new Error('session_save failed');
    }
  });
  await waitBooted(s.page);
  await expect.poll(() => s!.held.filter((c) => c.cmd === 'launch_v2').length, { timeout: 30_000 }).toBe(1);
  return s;
}

async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([e, p]) => (window as unknown as { __corvestaEmit(e: unknown, p: unknown): void }).__corvestaEmit(e, p), [event, payload] as const);
}

const snapshot = (elapsedMs: number, id: string, index: number, extra: Record<string, unknown> = {}) => ({
  elapsedMs,
  rssBytes: 1.6 * GiB,
  cpuPercent: 72,
  xmxBytes: 6 * GiB,
  heapUsedBytes: 2.4 * GiB,
  heapMaxBytes: 6 * GiB,
  message: null,
  ready: false,
  expectedMs: null,
  etaMs: null,
  stage: { id, index, total: 7 },
  bar: null,
  ...extra
});

describe('load view', () => {
  it('follows a scripted load from the first snapshot to the menu', async () => {
    const { page } = await launching();
    await emit(page, 'launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid: PID });
    await page.waitForSelector('[data-load-view]');
    expect(await page.locator('[data-started]').count()).toBe(0);
    expect(await text(page, '[data-title]')).toBe('АЛЬФА');
    expect(await text(page, '[data-subline]')).toBe('Forge · Minecraft 1.20.1 · 142 мода');

    await emit(page, 'launcher://mc-stdout', { stream: 'stdout', line: '[12:00:00] [main/INFO] [cpw.mods.modlauncher.Launcher]: ModLauncher running' });
    await emit(page, 'launcher://mc-stdout', { stream: 'stdout', line: '[cv-load] {"stage":"discovery"}' });
    await emit(page, 'launcher://game-load', snapshot(0, 'jvm', 0));
    await emit(page, 'launcher://game-load', snapshot(2500, 'discovery', 1, { message: 'Scanning mod: jei' }));
    await emit(
      page,
      'launcher://game-load',
      snapshot(9000, 'mods', 3, { message: 'Constructing mod: create', bar: { label: 'Mod Construction', current: 40, total: 142 } })
    );
    await emit(page, 'launcher://uihost-progress', { phase: 'download', done: 34, total: 100 });

    await page.waitForFunction(() => document.querySelector('[data-now-title]')?.textContent === 'create');
    expect(await text(page, '[data-now-sub]')).toBe('Создание модов · этап 4 из 7');
    expect(await text(page, '[data-now-count]')).toBe('40');
    expect(await text(page, '[data-rest]')).toBe('первый запуск · Создание модов · этап 4 из 7');
    expect(await text(page, '[data-elapsed]')).toBe('0:09');
    expect(await page.locator('[data-ribbon] [data-stage]').evaluateAll((els) => els.map((e) => e.getAttribute('data-status')))).toEqual([
      'done',
      'done',
      'done',
      'now',
      'wait',
      'wait',
      'wait'
    ]);
    // The running stage's node stays on the column line with the others.
    const nodeLefts = await page.locator('[data-ribbon] [data-stage] .node').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
    expect(new Set(nodeLefts).size).toBe(1);
    expect(await text(page, '[data-mem] .mono')).toBe('2,4/6,0 ГБ');
    expect(await text(page, '[data-uihost]')).toBe('Рантайм нового меню докачивается (34 %) — в этот раз игра откроется в прежнем меню');
    const head = Number(await text(page, '[data-head]').then((t) => t.replace('%', '')));
    expect(head).toBeGreaterThan(40);
    await page.locator('[data-journal] summary').click();
    await page.waitForSelector('.jl');
    expect(await page.locator('.jl .msg').allInnerTexts()).toEqual(['ModLauncher running']);
    await shot(page, 'load-view-running');

    // Inside the launch screen's panel the view is small: no server card, no tag row.
    expect(await page.locator('[data-server-card]').isVisible()).toBe(false);
    expect(await page.locator('[data-tags]').isVisible()).toBe(false);

    await emit(page, 'launcher://game-load', snapshot(36_000, 'menu', 6, { ready: true }));
    await page.waitForSelector('[data-load-view][data-phase="done"]');
    expect(await text(page, '[data-head]')).toBe('Готово');
    expect(await text(page, '[data-rest]')).toBe('за 36 с · автовход выключен — открываем меню');
    expect(await text(page, '[data-online]')).toBe('21 из 100 в сети');
    expect(await page.locator('[data-ribbon] [data-status="done"]').count()).toBe(7);
    await shot(page, 'load-view-ready');
    expect(s!.consoleLines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('a crash while loading turns the view red and the registry opens the crash screen', async () => {
    const { page } = await launching();
    await emit(page, 'launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid: PID });
    await page.waitForSelector('[data-load-view]');
    await emit(page, 'launcher://game-load', snapshot(0, 'jvm', 0));
    await emit(page, 'launcher://game-load', snapshot(8000, 'mods', 3));
    await emit(page, 'launcher://done', {
      ok: false,
      errorCode: 'CLIENT_CRASHED',
      errorMessage: 'Игра завершилась с кодом 1',
      uptimeSec: 9,
      exitCode: '1',
      pid: PID,
      stderrTail: 'Exception in thread "main" java.lang.IllegalStateException: mod list broken\n\tat x.y(Z.java:1)'
    });
    await page.waitForURL((u) => u.pathname === '/error/crashed', { timeout: 30_000 });
    const q = new URL(page.url()).searchParams;
    expect(q.get('during')).toBe('1');
    expect(q.get('slug')).toBe('alpha');
    await page.waitForSelector('[data-during]');
    expect(await text(page, '[data-title]')).toBe('Игра упала, не дойдя до меню');
    expect(await text(page, '[data-code-tag]')).toBe('CLIENT_CRASHED · EXIT 1');
    expect(await text(page, '[data-during]')).toContain('Игра закрылась до главного меню — до игровой сессии дело не дошло.');
    expect(pathOf(page)).toBe('/error/crashed');
    await shot(page, 'load-view-crash-screen');
  });
});
