// The crash screen in headless Chromium against the real native core: the
// address the game-run registry builds after a crash, the advice it shows, and
// the player's report reaching a fake backend with its tokens masked.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { crashAddress } from '../../src/lib/rules/crashClassification';
import type { DonePayload } from '../../src/lib/native/types';
import { FakeBackend } from './backend';
import { answered, launchBrowser, openInterface, OUTPUT_DIR, pathOf, waitBooted, type Session } from './harness';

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

const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`), fullPage: true });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();

const SECRET = 'eyJhbGciOiJSUzI1NiJ9.c2Vzc2lvbi1wYXlsb2Fk.c2lnbmF0dXJlLXZhbHVl';
const OOM_TAIL = [
  '[12:00:01] [Render thread/INFO] [Minecraft]: Setting user: Steve',
  `[12:00:01] [main/INFO] [cv]: args --accessToken ${SECRET} --uuid 1234`,
  'Exception in thread "Render thread" java.lang.OutOfMemoryError: Java heap space',
  '\tat net.minecraft.client.Minecraft.run(Minecraft.java:812)'
].join('\n');

const crash = (over: Partial<DonePayload> = {}): string =>
  crashAddress('alpha', {
    ok: false,
    errorCode: 'CLIENT_CRASHED',
    errorMessage: 'Игра завершилась с кодом 1',
    uptimeSec: 3725,
    exitCode: '1',
    pid: 4242,
    stderrTail: OOM_TAIL,
    ...over
  });

describe('crash screen', () => {
  it('an out-of-memory crash: title, hint, details, and «Сообщить» reaches the backend with the token masked', async () => {
    api = await new FakeBackend().start();
    const failures: Record<string, unknown>[] = [];
    api.on('POST', '/api/v1/launcher/failures', (r) => {
      failures.push(r.json());
      return { json: { ok: true } };
    });
    s = await openInterface(browser, crash(), { shellEnv: { CORVESTA_LAUNCHER_BACKEND_URL: api.origin }, hold: ['report_failure'] });
    const page = s.page;
    await waitBooted(page);
    expect(pathOf(page)).toBe('/error/crashed');
    expect(await text(page, '[data-title]')).toBe('Сборке не хватило памяти');
    expect(await text(page, '[data-title] em')).toBe('хватило памяти');
    expect(await text(page, '[data-code-tag]')).toBe('CRASH · java.lang.OutOfMemoryError'.toUpperCase());
    expect(await text(page, '[data-hint]')).toBe('Сборке не хватило памяти. Увеличь выделенную RAM в настройках сборки и запусти заново.');
    expect(await text(page, '[data-meta]')).toBe('PID 4242 · uptime 1ч 02м 05с · exit 1 · сборка alpha');
    expect(await text(page, '[data-foot-hint]')).toBe('если поднимали RAM и краш повторяется — пиши в Discord #bugs');
    expect(await page.locator('[data-build-settings]').count()).toBe(1);
    expect(await page.locator('[data-back]').count()).toBe(0);
    await page.locator('[data-details-toggle]').click();
    expect(await text(page, '[data-message]')).toBe('Игра завершилась с кодом 1');
    expect(await text(page, '[data-details] p')).toBe('В отчёте — последние 4 строк вывода клиента. Скопируйте его или откройте лог целиком.');
    await page.locator('[data-send-list-toggle]').click();
    expect(await page.locator('[data-send-items] li').count()).toBe(4);
    // With the details open in a short window, the column scrolls the send block clear of the foot bar.
    await page.setViewportSize({ width: 1000, height: 560 });
    const clearOfFoot = await page.evaluate(() => {
      const body = document.querySelector('.err-body')!;
      body.scrollTop = body.scrollHeight;
      const send = document.querySelector('[data-report]')!.getBoundingClientRect();
      return send.bottom <= document.querySelector('[data-foot]')!.getBoundingClientRect().top;
    });
    expect(clearOfFoot).toBe(true);
    await shot(page, 'crash-oom');

    // What the page hands to the core: one call, the token already masked.
    const report = page.locator('[data-report]');
    await report.click();
    await page.waitForSelector('[data-report]:disabled');
    expect(await text(page, '[data-report]')).toBe('Отправляем…');
    await report.click({ force: true, timeout: 1000 }).catch(() => {});
    await expect.poll(() => s!.held.length).toBe(1);
    const args = s.held[0]?.args as { report: Record<string, unknown>; accessToken: unknown };
    expect(args.accessToken).toBeNull();
    expect(args.report).toMatchObject({ stage: 'CRASH', code: 'PLAYER_REPORT', phase: null, serverSlug: 'alpha', claimedUsername: null });
    expect(String(args.report.detail)).toContain('--accessToken=<скрыто> --uuid 1234');
    expect(JSON.stringify(args)).not.toContain(SECRET);
    s.release();

    const core = await s.shell.call('report_failure', { report: { stage: 'PROBE', code: 'PROBE' }, accessToken: null });
    expect(answered(core)).toBe(true);
    await page.waitForSelector('[data-sent]');
    expect(await text(page, '[data-sent]')).toBe('Отчёт у нас — спасибо!');
    const mine = () => failures.filter((f) => JSON.stringify(f).includes('PLAYER_REPORT'));
    await expect.poll(() => mine().length).toBe(1);
    // The core masks once more on its side; the secret itself never arrives.
    expect(JSON.stringify(mine()[0])).not.toContain(SECRET);
    expect(mine()[0]).toMatchObject({ stage: 'CRASH', code: 'PLAYER_REPORT', serverSlug: 'alpha' });
    await shot(page, 'crash-oom-sent');
  });

  it('a debug crash by F3+C: its own record, no send block; Escape goes back to the card', async () => {
    s = await openInterface(browser, crash({ stderrTail: 'java.lang.Throwable: Manually triggered debug crash\n\tat x', uptimeSec: 9 }));
    const page = s.page;
    await waitBooted(page);
    expect(await text(page, '[data-title]')).toBe('Тестовый вылет по F3+C');
    expect(await page.locator('[data-send]').count()).toBe(0);
    expect(await text(page, '[data-primary]')).toBe('Запустить снова');
    await shot(page, 'crash-f3c');
    await page.keyboard.press('Escape');
    await page.waitForURL((u) => u.pathname === '/card/alpha');
  });

  it('no parameters: the plain crash texts, disabled slug actions, Escape to the catalog', async () => {
    s = await openInterface(browser, '/error/crashed');
    const page = s.page;
    await waitBooted(page);
    expect(await text(page, '[data-title]')).toBe('Игра вылетела');
    expect(await text(page, '[data-code-tag]')).toBe('CLIENT_CRASHED');
    expect(await text(page, '[data-meta]')).toBe('uptime — · exit —');
    expect(await page.locator('[data-primary]').isDisabled()).toBe(true);
    await page.keyboard.press('Enter');
    expect(pathOf(page)).toBe('/error/crashed');
    expect(s.shell.count('crash_parse_log')).toBe(0);
    await page.keyboard.press('Escape');
    await page.waitForURL((u) => u.pathname === '/catalog');
  });

  it('a failed start without output: its title, no log analysis, and the folder error from the core', async () => {
    s = await openInterface(
      browser,
      crashAddress('alpha', { ok: false, errorCode: 'SPAWN_FAILED', errorMessage: 'spawn: java не найдена', crashFile: '/nowhere/crash-reports/crash-1.txt' })
    );
    const page = s.page;
    await waitBooted(page);
    expect(await text(page, '[data-title]')).toBe('Не удалось запустить игру');
    expect(await text(page, '[data-advice]')).toContain('Попробуй запустить ещё раз.');
    expect(s.shell.count('crash_parse_log')).toBe(0);
    await page.locator('[data-details-toggle]').click();
    await page.locator('[data-folder]').click();
    await page.waitForSelector('[data-folder-error]');
    const err = await text(page, '[data-folder-error]');
    expect(err).not.toBe('');
    expect(s.shell.calls.filter((c) => c.cmd === 'open_crash_reports_dir')).toEqual([{ cmd: 'open_crash_reports_dir', args: { slug: 'alpha' } }]);
    await shot(page, 'crash-spawn-failed');
  });
});
