// The Play road end to end: the card's Play button, the download-and-launch screen following a
// real install from the demo fake network, the test game on a real JVM, and the way back.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { DemoNetwork, type DemoRoute } from './demo';
import { launchBrowser, openInterface, OUTPUT_DIR, pathOf, waitBooted, type CommandShell, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;
let net: DemoNetwork | null = null;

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

/** Signs in as the demo player the way the sign-in screen does, and stores the session. */
async function signIn(shell: CommandShell): Promise<void> {
  // The demo network takes only a solved challenge of its own with the password.
  const challenge = await shell.call('captcha_challenge', {});
  if (!('ok' in challenge)) throw new Error(`captcha_challenge: ${challenge.err}`);
  const token = await shell.call('captcha_solve', { challenge: challenge.ok });
  if (!('ok' in token)) throw new Error(`captcha_solve: ${token.err}`);
  const r = await shell.call('auth_login', { login: 'demo', password: 'demo', totpCode: null, captchaToken: token.ok });
  if (!('ok' in r)) throw new Error(`auth_login: ${r.err}`);
  const res = r.ok as { kind: string; data: Record<string, unknown> };
  if (res.kind !== 'Success') throw new Error(`auth_login: ${JSON.stringify(res)}`);
  const d = res.data;
  const session = {
    login: 'demo',
    uuid: d.uuid,
    username: d.username,
    accessToken: d.accessToken,
    clientToken: d.clientToken,
    expire: Date.now() + 3_600_000
  };
  const saved = await shell.call('session_save', { data: JSON.stringify(session) });
  if ('err' in saved) throw new Error(`session_save: ${saved.err}`);
}

/** The demo network (with extra routes) and the card of "alpha", signed in; the game runs `script`. */
async function openCard(script: string, extra?: (n: DemoNetwork) => DemoRoute[]): Promise<Session> {
  const missing = DemoNetwork.missing();
  if (missing) throw new Error(missing);
  net = await new DemoNetwork().start(extra);
  s = await openInterface(browser, '/card/alpha', {
    shellEnv: { CORVESTA_LAUNCHER_BACKEND_URL: net.origin, TESTGAME_SCRIPT: script },
    prepare: signIn
  });
  await waitBooted(s.page);
  await s.page.waitForSelector('[data-play]:not([disabled])', { timeout: 30_000 });
  return s;
}

const launchAnswers = (shell: CommandShell) => shell.answers.filter((a) => a.cmd === 'launch_v2').map((a) => a.answer);
const progress = (shell: CommandShell) =>
  shell.events.filter((e) => e.event === 'launcher://progress').map((e) => e.payload as { stage: string; percent: number; totalBytes: number });

describe('Play', () => {
  it('installs the demo build with progress, reaches "Клиент запущен" and returns to the card when the game exits', async () => {
    const { page, shell } = await openCard('print:[12:00:00] [main/INFO]: demo up|sleep:4000|exit:0', (n) => [
      // The game's jar comes a little late, so the file stage is seen on screen.
      n.slowFile('versions/demo/demo.jar', 1500)
    ]);
    // The demo catalog reports a TPS like a live server: its players are online, not muted.
    expect(await page.locator('[data-status]').innerText()).toBe('3 ОНЛАЙН');
    expect(await page.locator('[data-status]').getAttribute('class')).not.toMatch(/\boff\b/);
    await shot(page, 'play-card');
    await page.locator('[data-play]').click();
    await page.waitForURL('**/download/alpha');
    await page.waitForSelector('[data-stage="mods"].current', { timeout: 60_000 });
    await shot(page, 'play-download');

    await page.waitForSelector('[data-started]', { timeout: 120_000 });
    expect(await page.locator('[data-started] h3').innerText()).toBe('Клиент запущен');
    expect(await page.locator('.crumbs .cur').textContent()).toBe('Игра запущена');
    expect(await page.locator('.progress').getAttribute('data-percent')).toBe('100');
    expect(await page.locator('[data-abort]').count()).toBe(0);
    expect(await page.locator('[data-error]').count()).toBe(0);
    await shot(page, 'play-started');

    // The core reported the install stage by stage, and the launch was answered.
    const stages = [...new Set(progress(shell).map((p) => p.stage))];
    expect(stages).toEqual(expect.arrayContaining(['manifest', 'mods']));
    expect(progress(shell).some((p) => p.stage === 'mods' && p.totalBytes > 0)).toBe(true);
    expect(launchAnswers(shell)).toEqual([{ ok: expect.objectContaining({ pid: expect.any(Number) }) }]);
    const started = shell.events.find((e) => e.event === 'launcher://done')?.payload as { ok: boolean; errorMessage: string };
    expect(started).toMatchObject({ ok: true, errorMessage: 'Клиент запущен' });

    // The game ends on its own: back to the card, ready to play again.
    await page.waitForURL('**/card/alpha', { timeout: 60_000 });
    await page.waitForSelector('[data-play]:not([disabled])');
    expect(shell.count('report_failure')).toBe(0);
    expect(shell.count('cancel_launch')).toBe(0);
    await shot(page, 'play-back-on-card');
  });

  it('"Прервать" during the download is answered CANCELLED and shows no error', async () => {
    const { page, shell } = await openCard('exit:0', (n) => [n.slowFile('versions/demo/demo.jar', 30_000)]);
    await page.locator('[data-play]').click();
    await page.waitForURL('**/download/alpha');
    await page.waitForSelector('[data-stage="mods"].current', { timeout: 60_000 });
    await shot(page, 'cancel-downloading');
    expect(launchAnswers(shell)).toEqual([]);

    await page.locator('[data-abort]').click();
    await page.waitForURL('**/card/alpha');
    await expect.poll(() => launchAnswers(shell), { timeout: 30_000 }).toEqual([{ err: 'CANCELLED' }]);
    // Give a stray reaction to the rejection its chance to show.
    await page.waitForTimeout(500);
    expect(pathOf(page)).toBe('/card/alpha');
    expect(await page.locator('[role="alert"], [data-error]').count()).toBe(0);
    expect(shell.count('report_failure')).toBe(0);
    expect(shell.events.some((e) => e.event === 'launcher://done')).toBe(false);
    await page.waitForSelector('[data-play]:not([disabled])');
    await shot(page, 'cancel-back-on-card');
  });

  it('a game that leaves a crash report lands on the crash screen; «Сообщить» reaches the backend with the tokens masked', async () => {
    const report = 'crash-2026-12-16_12.00.00-client.txt';
    const { page, shell } = await openCard(`print:[12:00:00] [main/INFO]: demo up|sleep:1500|crashfile:${report}|exit:1`);
    await page.locator('[data-play]').click();
    await page.waitForURL('**/error/crashed?**', { timeout: 120_000 });
    await page.waitForSelector('[data-title]');
    expect(await page.locator('[data-title]').innerText()).toMatch(/^Игра вылетела через \d+с$/);
    expect(await page.locator('[data-code-tag]').innerText()).toBe('CLIENT_CRASHED · EXIT 1');
    expect(await page.locator('[data-meta]').innerText()).toMatch(/^PID \d+ · uptime \d+с · exit 1 · сборка alpha$/);
    await page.locator('[data-details-toggle]').click();
    expect(await page.locator('[data-crash-file]').innerText()).toMatch(new RegExp(`crash-reports/${report.replaceAll('.', '\\.')}$`));
    await shot(page, 'crash-e2e');

    // The registry reported the crash on its own; the player's report follows on the press.
    const reports = () => net!.requests.filter((r) => r.path === '/api/v1/launcher/failures');
    await expect.poll(() => reports().length, { timeout: 20_000 }).toBe(1);
    await page.locator('[data-report]').click();
    await page.waitForSelector('[data-sent]', { timeout: 20_000 });
    await expect.poll(() => reports().length).toBe(2);
    const [auto, player] = reports().map((r) => JSON.parse(r.body) as Record<string, unknown>);
    expect(auto).toMatchObject({ stage: 'CRASH', code: 'CRASH_UNKNOWN', serverSlug: 'alpha' });
    expect(player).toMatchObject({ stage: 'CRASH', code: 'PLAYER_REPORT', serverSlug: 'alpha' });
    // The game's crash report carries a session token: neither report lets it through.
    for (const r of reports()) {
      expect(r.body).toContain('Description: testgame crash');
      expect(r.body).not.toContain('s3cr3t-token-value');
    }
    expect(shell.count('report_failure')).toBe(2);
    await shot(page, 'crash-e2e-sent');
  });
});
