// The uninstaller wizard in headless Chromium against the real native core started with
// --uninstall: scan, choices, reason, the run over real files, farewell and window close.
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openInterface, OUTPUT_DIR, waitBooted, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;
let root = '';
let outside = '';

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
  for (const d of [root, outside]) if (d) rmSync(d, { recursive: true, force: true });
});

function put(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

describe('uninstaller screen', () => {
  it('walks the five steps and removes only the chosen groups', async () => {
    root = mkdtempSync(join(tmpdir(), 'corvesta-root-'));
    outside = mkdtempSync(join(tmpdir(), 'cv-outside-'));
    put(join(root, 'app-0.5.17', 'Corvesta'), 'launcher');
    put(join(outside, 'keep.bin'), 'x'.repeat(4096));
    let data = '';
    s = await openInterface(browser, '/', {
      shellArgs: ['--uninstall', '--install-root', root],
      prepare: async (shell) => {
        data = join(shell.home, '.local/share/Corvesta');
        put(join(data, 'cache/blobs/ab'), 'c'.repeat(2048));
        symlinkSync(outside, join(data, 'cache/elsewhere'));
        put(join(data, 'instances/alpha/options.txt'), 'o');
      }
    });
    await waitBooted(s.page);
    const page = s.page;
    await page.waitForSelector('.un[data-step="1"]');
    const primary = page.locator('.un-primary');
    await expect.poll(() => primary.innerText()).toBe('Удалить →');
    expect(await page.locator('.un-title').innerText()).toBe('Удалить Corvesta Launcher?');
    expect(await page.locator('.un-card').first().innerText()).toContain('v0.5.17');
    expect(await page.locator('.un-back').isDisabled()).toBe(true);
    await page.screenshot({ path: join(OUTPUT_DIR, 'uninstall-1.png') });

    await primary.click();
    await page.waitForSelector('.un[data-step="2"]');
    expect(await page.locator('.un-opt').count()).toBe(5);
    await page.locator('.un-opt[data-key="launcher"]').click();
    expect(await page.locator('.un-opt[data-key="launcher"]').getAttribute('class')).toContain('on');
    await page.locator('.un-opt[data-key="cache"]').click();
    expect(await page.locator('.un-opt[data-key="cache"]').getAttribute('class')).toContain('on');
    expect(await page.locator('.un-total').innerText()).toContain('остаётся на диске');
    await page.screenshot({ path: join(OUTPUT_DIR, 'uninstall-2.png') });

    await primary.click();
    await page.waitForSelector('.un[data-step="3"]');
    await page.locator('.un-chip[data-code="lag"]').click();
    await page.locator('.un-comment').fill('  тормозит  ');
    await primary.click();

    await page.waitForSelector('.un[data-step="5"]', { timeout: 30_000 });
    expect(await page.locator('.un-title').innerText()).toBe('Удалено. Скучаем.');
    expect(await page.locator('.un-freed').innerText()).toMatch(/^Освобождено /);
    const run = s.shell.calls.find((c) => c.cmd === 'uninstall_run');
    expect(run?.args).toEqual({ options: { keys: ['launcher', 'cache', 'logs'], reason: 'lag', comment: 'тормозит' } });
    expect(existsSync(root)).toBe(false);
    expect(existsSync(join(data, 'cache'))).toBe(false);
    expect(existsSync(join(data, 'instances/alpha/options.txt'))).toBe(true);
    expect(existsSync(join(outside, 'keep.bin'))).toBe(true);
    await page.screenshot({ path: join(OUTPUT_DIR, 'uninstall-5.png') });

    await primary.click();
    await expect.poll(() => s?.framework.some((c) => c.cmd === 'plugin:window|close')).toBe(true);
  });
});
