// Each screen in headless Chromium against the real native core, with no
// backend reachable: what the player sees when the network is down, plus the
// parts that need no network at all. Screenshots land in test-output/.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { answered, launchBrowser, openInterface as open, OUTPUT_DIR, pathOf, waitBooted, type CommandShell, type OpenOptions, type Session } from './harness';

let browser: Browser;
let s: Session | null = null;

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
});

const openInterface = (path: string, options?: OpenOptions) => open(browser, path, options);
const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });
const text = (page: Page, selector: string) => page.locator(selector).first().innerText();

/** Whether the core has the command (its answer is anything but "not found"). */
async function has(shell: CommandShell, cmd: string, args: Record<string, unknown> = {}): Promise<boolean> {
  return answered(await shell.call(cmd, args));
}

describe('sign-in screen', () => {
  it('shows the form, the network badge and refuses to sign in without a captcha', async () => {
    s = await openInterface('/');
    await waitBooted(s.page);
    const page = s.page;
    expect(await text(page, '.kicker')).toBe('// AUTH');
    expect(await text(page, '.lead')).toBe('Подтвердите вход на сайте — или введите логин и пароль, как раньше.');
    await page.waitForSelector('[data-net="unreachable"]');
    expect(await text(page, '.net-badge')).toBe('Нет связи с сервером');
    expect(await page.getAttribute('#lf-login', 'placeholder')).toBe('steve_miner');
    expect(await page.getAttribute('#lf-login', 'autocomplete')).toBe('username');
    expect(await page.getAttribute('#lf-pwd', 'type')).toBe('password');
    const submit = page.locator('[data-submit]');
    expect(await submit.isDisabled()).toBe(true);
    await page.fill('#lf-login', 'steve');
    await page.fill('#lf-pwd', 'secret');
    await page.getByRole('button', { name: 'Показать пароль' }).click();
    expect(await page.getAttribute('#lf-pwd', 'type')).toBe('text');
    await shot(page, 'sign-in');
    await submit.click();
    await page.waitForSelector('[data-code="CAPTCHA_UNAVAILABLE"]');
    expect(await text(page, '[data-code] b')).toBe('Не удалось пройти проверку');
    expect(await text(page, '[data-code] .meta')).toBe('err CAPTCHA_UNAVAILABLE');
    expect(await page.locator('[data-captcha="error"]').count()).toBe(1);
    expect(s.shell.count('auth_login')).toBe(0);
    await shot(page, 'sign-in-captcha-failed');
    // The password never reaches local storage.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).not.toContain('secret');
  });

  it('a remembered login fills the field; sign-in through the browser reports a failed start', async () => {
    s = await openInterface('/');
    await waitBooted(s.page);
    await s.page.evaluate(() => localStorage.setItem('cv.launcher.login', 'remembered'));
    await s.page.reload();
    await waitBooted(s.page);
    expect(await s.page.inputValue('#lf-login')).toBe('remembered');
    expect(await s.page.locator('.check-btn .check.on').count()).toBe(1);
    await s.page.getByRole('button', { name: 'Войти через браузер' }).click();
    await s.page.waitForSelector('[data-code="BROWSER_LOGIN_FAILED"]');
    expect(await text(s.page, '[data-code] b')).toBe('Не удалось начать вход через браузер');
    // No backend answers here: the password way would fail the same way, so it is not offered.
    expect(await text(s.page, '[data-subtitle]')).toBe('Проверь интернет-соединение.');
  });
});

describe('one-time code screen', () => {
  it('without a pending sign-in goes straight to "/"', async () => {
    s = await openInterface('/2fa');
    await waitBooted(s.page);
    await s.page.waitForURL((u) => u.pathname === '/');
    expect(pathOf(s.page)).toBe('/');
  });
});

describe('account-blocked screen', () => {
  it('without a query shows the general texts', async () => {
    s = await openInterface('/error/banned');
    await waitBooted(s.page);
    expect(await text(s.page, '[data-code-tag]')).toBe('ACCOUNT_BANNED');
    expect(await text(s.page, '[data-ban-line]')).toBe('Доступ к аккаунту ограничен. Подай апелляцию через сайт — модераторы рассматривают её 24–72 часа.');
    expect(await text(s.page, '.ban-nick')).toBe('Аккаунт');
    expect(await text(s.page, '.ban-info')).toContain('Причина: нарушение правил сервера');
    expect(await s.page.locator('img.ban-head').count()).toBe(0);
  });

  it('with a case, an end date and a moderator', async () => {
    const until = new Date(Date.now() + 36 * 3_600_000).toISOString();
    s = await openInterface(
      `/error/banned?nick=Steve&caseId=${encodeURIComponent('12 #3')}&reason=${encodeURIComponent('читы')}&moderator=mod1&until=${until}`
    );
    await waitBooted(s.page);
    expect(await text(s.page, '[data-code-tag]')).toBe('ACCOUNT_BANNED · CASE #12 #3');
    const line = await text(s.page, '[data-ban-line]');
    expect(line).toMatch(/^Доступ ограничен до .+ MSK \(осталось 2 дн\.\)\. После окончания срока вход восстановится автоматически\.$/);
    expect(await text(s.page, '.ban-meta')).toMatch(/^модератор @mod1 · case #12 #3 · правила .+\/rules$/);
    await shot(s.page, 'banned');
    await s.page.getByRole('button', { name: 'Подать апелляцию' }).click();
    await expect.poll(() => s?.shell.calls.find((c) => c.cmd === 'open_external_url')?.args.url).toMatch(/\/appeal\?case=12%20%233$/);
  });
});

describe('no-connection screen', () => {
  it('shows the measurements of a failed probe and counts checks', async () => {
    s = await openInterface('/error/no-connection?from=%2Fcard%2Falpha&slug=my%20pack&errorCode=NET_UNREACHABLE&errorMessage=network%3A%20down');
    await waitBooted(s.page);
    const page = s.page;
    expect(await text(page, '[data-code-tag]')).toBe('NET_UNREACHABLE');
    expect(await text(page, '.err-title')).toBe('Не удаётся подключиться к серверу авторизации');
    expect(await text(page, '.err-sub')).toBe('network: down');
    // The test's backend address refuses connections; the storage's name may not resolve here.
    expect(await text(page, '[data-api]')).toBe('API ECONNREFUSED');
    expect(await text(page, '[data-cdn]')).toMatch(/^CDN (ECONNREFUSED|ENOTFOUND|ETIMEDOUT)$/);
    expect(await text(page, '[data-attempt]')).toBe('1 / ∞');
    expect(await page.getAttribute('[data-api-dot]', 'data-api-dot')).toBe('err');
    expect(await text(page, '[data-countdown]')).toMatch(/^00:0[0-8]$/);
    await shot(page, 'no-connection');
    await page.getByRole('button', { name: 'Проверить связь' }).click();
    await page.waitForFunction(() => document.querySelector('[data-attempt]')?.textContent === '2 / ∞');
    expect(pathOf(page)).toBe('/error/no-connection');
    await page.getByRole('button', { name: 'Повторить запуск' }).click();
    // The launch screen gets the slug back with its blank and, without a session, sends the player to sign in.
    await page.waitForURL((u) => u.pathname === '/' && u.search === '?from=%2Fcard%2Fmy%20pack');
  });
});

describe('launcher settings screen', () => {
  it('shows the data folder, asks before turning the tray off and saves or reports the native answer', async () => {
    s = await openInterface('/settings');
    await waitBooted(s.page);
    const page = s.page;
    await page.waitForFunction(() => document.querySelector('[data-data-dir]')?.textContent !== 'Определяем…');
    const dir = await text(page, '[data-data-dir]');
    const native = await s.shell.call('get_data_dir');
    expect(dir).toBe('ok' in native ? String(native.ok) : `недоступно: ${native.err}`);
    const save = page.locator('[data-save]');
    expect(await save.isDisabled()).toBe(true);

    await page.locator('[data-opt="minimizeToTray"]').click();
    await page.waitForSelector('.confirm-box');
    expect(await page.locator('.confirm-go').isDisabled()).toBe(true);
    expect(await text(page, '.confirm-box h3')).toBe('Выключить сворачивание в трей?');
    await shot(page, 'settings-tray-dialog');
    await page.getByRole('button', { name: 'Оставить включённым' }).click();
    expect(await page.getAttribute('[data-opt="minimizeToTray"]', 'aria-pressed')).toBe('true');

    await page.locator('[data-opt="debug"]').click();
    expect(await save.isDisabled()).toBe(false);
    await save.click();
    const trayAnswer = await has(s.shell, 'set_minimize_to_tray', { enabled: true });
    if (trayAnswer) {
      await page.waitForSelector('[data-save="saved"]');
      // Green while the pointer still rests on the button after the click, not the primary hover.
      await page.waitForFunction(() => {
        const st = getComputedStyle(document.querySelector('[data-save]') as Element);
        return st.backgroundColor === 'rgb(34, 197, 94)' && st.color === 'rgb(8, 9, 12)';
      });
      expect(await save.evaluate((el) => el.matches(':hover'))).toBe(true);
      expect(JSON.parse((await page.evaluate(() => localStorage.getItem('cv.launcher.settings'))) ?? '{}')).toMatchObject({ debug: true });
    } else {
      await page.waitForSelector('[data-save="error"]');
      expect(await save.innerText()).toBe('✕ Ошибка');
      expect(await save.getAttribute('title')).toBe('Command set_minimize_to_tray not found');
      expect(await page.evaluate(() => localStorage.getItem('cv.launcher.settings'))).toBeNull();
    }
    await shot(page, 'settings');
    // Escape with unsaved changes stays; the back button leaves.
    if (!trayAnswer) {
      await page.keyboard.press('Escape');
      expect(pathOf(page)).toBe('/settings');
    }
  });

  it('moves the data folder to the chosen one and back through the native side', async () => {
    s = await openInterface('/settings', { dialogAnswer: '/nonexistent/chosen-folder' });
    await waitBooted(s.page);
    const page = s.page;
    await page.waitForFunction(() => document.querySelector('[data-data-dir]')?.textContent !== 'Определяем…');
    expect(await has(s.shell, 'get_data_dir')).toBe(true);
    await page.getByRole('button', { name: 'Изменить' }).click();
    await page.waitForFunction(() => document.querySelector('.dir-actions button:nth-child(2)')?.textContent === 'Изменить');
    const moved = s.shell.calls.filter((c) => c.cmd === 'set_data_dir_override').map((c) => c.args);
    expect(moved[0]).toEqual({ path: '/nonexistent/chosen-folder' });
    const error = page.locator('[data-dir-error]');
    if ((await error.count()) === 0) expect(await text(page, '[data-data-dir]')).toContain('chosen-folder');
    await page.getByRole('button', { name: 'Сброс' }).last().click();
    await expect.poll(() => s?.shell.calls.filter((c) => c.cmd === 'set_data_dir_override').length).toBe(2);
    expect(s.shell.calls.filter((c) => c.cmd === 'set_data_dir_override')[1]?.args).toEqual({ path: null });
  });
});

describe('profile screen', () => {
  it('as a guest shows the placeholders and leaves with Escape', async () => {
    s = await openInterface('/profile');
    await waitBooted(s.page);
    expect(await text(s.page, '.name')).toBe('Гость');
    expect(await text(s.page, '.head-letter')).toBe('?');
    expect(await text(s.page, '[data-balance]')).toBe('—');
    expect(await text(s.page, '[data-total]')).toBe('—');
    expect(s.shell.count('get_me')).toBe(0);
    await shot(s.page, 'profile-guest');
    await s.page.keyboard.press('Escape');
    await s.page.waitForURL((u) => u.pathname === '/catalog');
  });
});

describe('catalog without a backend', () => {
  it('shows the error block with a retry', async () => {
    s = await openInterface('/catalog');
    await waitBooted(s.page);
    await s.page.waitForSelector('.state h3');
    expect(await text(s.page, '.state h3')).toBe('Не удалось загрузить каталог');
    expect(await text(s.page, '.hero h1')).toBe('0 сборок. Один лаунчер.');
    expect(await text(s.page, '[data-uptime]')).toBe('—');
    await shot(s.page, 'catalog-offline');
    const before = s.shell.count('list_profiles');
    await s.page.getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => s?.shell.count('list_profiles')).toBe(before + 1);
  });
});

describe('game log screen', () => {
  it('collects the game output, filters it, and has nothing to kill', async () => {
    s = await openInterface('/debug');
    await waitBooted(s.page);
    const page = s.page;
    expect(await text(page, '.empty')).toBe('Лог пуст. Запусти сборку — stdout и stderr JVM придут сюда.');
    expect(await page.locator('[data-kill]').innerText()).toBe('Нечего убивать');
    expect(await page.locator('[data-kill]').isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Копировать' }).isDisabled()).toBe(true);
    await page.evaluate(() => {
      const emit = (window as unknown as { __corvestaEmit: (e: string, p: unknown) => void }).__corvestaEmit;
      emit('launcher://mc-stdout', { stream: 'stdout', line: '[12:00:00] [main/INFO] [Minecraft]: Loading' });
      emit('launcher://mc-stdout', { stream: 'stdout', line: '[12:00:01] [main/ERROR] [Mixin]: broken' });
      emit('launcher://mc-stdout', { stream: 'stderr', line: 'Exception in thread main' });
    });
    await page.waitForSelector('.line');
    expect(await page.locator('[data-filter="all"]').innerText()).toBe('ALL · 3');
    expect(await page.locator('[data-filter="err"]').innerText()).toBe('ERR · 2');
    await page.locator('[data-filter="warn"]').click();
    expect(await text(page, '.empty')).toContain('Лог пуст.');
    expect(await page.getByRole('button', { name: 'Копировать' }).isDisabled()).toBe(false);
    await page.locator('[data-filter="err"]').click();
    expect(await page.locator('.line').count()).toBe(2);
    await shot(page, 'game-log');
  });

  it('draws the rows in view of a full log, follows its end, and a paused view stays on its row', async () => {
    s = await openInterface('/debug');
    await waitBooted(s.page);
    const page = s.page;
    // Lines as a busy game prints them, every seventh one long enough to wrap.
    const emit = (from: number, to: number, level: string) =>
      page.evaluate(
        ([from, to, level]) => {
          const emit = (window as unknown as { __corvestaEmit: (e: string, p: unknown) => void }).__corvestaEmit;
          for (let i = from; i < to; i++)
            emit('launcher://mc-stdout', { stream: 'stdout', line: `[12:00:00] [main/${level}] [Mod]: line ${i}${i % 7 === 0 ? ' wrapped'.repeat(60) : ''}` });
        },
        [from, to, level] as const
      );
    const box = page.locator('[data-log]');
    const row = (text: string) => page.locator('.line', { hasText: new RegExp(`line ${text}( |$)`) });
    const distanceToEnd = () => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight);
    await emit(0, 2000, 'INFO');
    await row('1999').waitFor();
    expect(await page.locator('.line').count()).toBeLessThan(200);
    await expect.poll(distanceToEnd).toBeLessThanOrEqual(4);
    expect(await page.getAttribute('[data-follow]', 'data-follow')).toBe('live');

    await page.getByRole('button', { name: 'К началу лога' }).click();
    await row('0').waitFor();
    expect(await page.getAttribute('[data-follow]', 'data-follow')).toBe('paused');

    // Halfway down, 500 more lines push the first 500 out of the store: the paused view keeps the
    // rows it shows, with their counts, and says how many arrived.
    await box.evaluate((b) => (b.scrollTop = b.scrollHeight / 2));
    const inView = () =>
      box.evaluate((b) => {
        const top = b.getBoundingClientRect().top;
        const first = [...b.querySelectorAll<HTMLElement>('.line')].find((l) => l.getBoundingClientRect().bottom > top + 1);
        return { id: first?.dataset.id, at: Math.round((first?.getBoundingClientRect().top ?? 0) - top) };
      });
    await expect.poll(async () => (await inView()).id).toBeDefined();
    const before = await inView();
    await emit(2000, 2500, 'ERROR');
    await expect.poll(() => page.getAttribute('[data-arrived]', 'data-arrived')).toBe('500');
    expect(await page.locator('[data-filter="err"]').innerText()).toBe('ERR · 0');
    await expect.poll(inView).toEqual(before);
    expect(await page.getAttribute('[data-follow]', 'data-follow')).toBe('paused');

    await box.evaluate((b) => (b.scrollTop = b.scrollHeight));
    await row('2499').waitFor();
    await expect.poll(() => page.getAttribute('[data-follow]', 'data-follow')).toBe('live');
    expect(await page.locator('[data-filter="all"]').innerText()).toBe('ALL · 2000');
    expect(await page.locator('[data-filter="err"]').innerText()).toBe('ERR · 500');
  });
});

describe('server screens without a backend', () => {
  it.each(['/card/alpha', '/card/alpha/settings'])('"%s" keeps waiting for the build', async (path) => {
    s = await openInterface(path);
    await waitBooted(s.page);
    expect(await text(s.page, '.loading')).toBe('Загружаем сборку…');
    await s.page.keyboard.press('Escape');
    await s.page.waitForURL((u) => u.pathname === (path === '/card/alpha' ? '/catalog' : '/card/alpha'));
  });
});
