// The theme as the real browser draws it: splash, reduced motion, shared controls.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openInterface, serveDist, waitBooted, type Session } from './harness';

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

describe('splash', () => {
  it('shows the mark and the session check until the start-up ends', async () => {
    s = await openInterface(browser, '/', { hold: ['get_launch_mode'] });
    await s.page.waitForSelector('.splash-mark');
    expect(await s.page.locator('.splash-mark').innerText()).toBe('CORVESTA');
    expect(await s.page.locator('.splash-note').innerText()).toBe('Проверяем сессию…');
    expect((await s.page.locator('.win-title').innerText()).toLowerCase()).toContain('launcher');
    const slide = await s.page.locator('.splash-slide').evaluate((el) => getComputedStyle(el).animationName);
    expect(slide).toBe('splashSlide');
    s.release();
    await waitBooted(s.page);
    expect(await s.page.locator('.splash').count()).toBe(0);
  });

  it('the start document alone draws the window bar and the splash, in the splash faces', async () => {
    const server = await serveDist();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      // No module may run: what shows is the start document's own copy of the frame.
      await context.route('**/*.js', (route) => route.abort());
      const page = await context.newPage();
      await page.goto(server.origin + '/');
      const look = await page.evaluate(async () => {
        await document.fonts.ready;
        const text = (selector: string) => document.querySelector(selector)?.textContent?.trim();
        return {
          frames: document.querySelectorAll('div.h-full > .app[data-booting]').length,
          mark: text('.splash-mark'),
          note: text('.splash-note'),
          title: text('.win-title'),
          buttons: document.querySelectorAll('.win-bar .win-btn').length,
          slide: getComputedStyle(document.querySelector('.splash-slide') as Element).animationName,
          markFace: document.fonts.check('800 18px Manrope', 'CORVESTA'),
          noteFace: document.fonts.check('400 11px "JetBrains Mono"', 'Проверяем сессию…'),
          markFamily: getComputedStyle(document.querySelector('.splash-mark') as Element).fontFamily
        };
      });
      expect(look).toEqual({
        frames: 1,
        mark: 'CORVESTA',
        note: 'Проверяем сессию…',
        title: 'Corvesta · Launcher',
        buttons: 2,
        slide: 'splashSlide',
        markFace: true,
        noteFace: true,
        markFamily: expect.stringMatching(/^Manrope/)
      });
    } finally {
      await context.close();
      await server.close();
    }
  });

  it('the interface takes the splash over from the start document with its animations where they were', async () => {
    // The root layout's module waits until the start document's splash has been animating a while.
    let letLayoutThrough: () => void = () => {};
    const layoutHeld = new Promise<void>((ok) => (letLayoutThrough = ok));
    s = await openInterface(browser, '/', {
      hold: ['get_launch_mode'],
      beforeFile: (url) => (/\/nodes\/0\.[^/]*\.js$/.test(url) ? layoutHeld : Promise.resolve())
    });
    const startTimes = () =>
      s!.page.evaluate(() =>
        document
          .querySelector('.app .splash')
          ?.getAnimations({ subtree: true })
          .map((a) => ({ name: (a as CSSAnimation).animationName, start: a.startTime }))
      );
    await s.page.waitForFunction(() => {
      const copy = document.querySelector('[data-start-shell] .splash-slide');
      const start = copy?.getAnimations()[0]?.startTime;
      return typeof start === 'number' && (document.timeline.currentTime as number) - start > 300;
    });
    const before = await startTimes();
    letLayoutThrough();
    await s.page.waitForSelector('.app:not([data-start-shell]) .splash-slide');
    expect(await s.page.locator('div.h-full > .app').count()).toBe(1);
    expect(await s.page.locator('[data-start-shell]').count()).toBe(0);
    expect(before?.map((a) => a.name)).toEqual(['splash-dot', 'splash-dot', 'splash-dot', 'splashSlide']);
    expect(await startTimes()).toEqual(before);
    s.release();
    await waitBooted(s.page);
  });

  it('with reduced motion the indeterminate bar is a static full-width bar', async () => {
    s = await openInterface(browser, '/', { hold: ['get_launch_mode'], reducedMotion: true });
    await s.page.waitForSelector('.splash-slide');
    const look = await s.page.evaluate(() => {
      const slide = document.querySelector('.splash-slide') as HTMLElement;
      const bar = slide.parentElement as HTMLElement;
      return {
        animation: getComputedStyle(slide).animationName,
        width: slide.getBoundingClientRect().width,
        barWidth: bar.getBoundingClientRect().width
      };
    });
    expect(look.animation).toBe('none');
    expect(look.width).toBe(look.barWidth);
  });
});

describe('controls', () => {
  it('a disabled primary button keeps its colours on hover; an enabled one lights up', async () => {
    s = await openInterface(browser, '/');
    await waitBooted(s.page);
    await s.page.evaluate(() => {
      document.body.insertAdjacentHTML(
        'beforeend',
        '<div style="position:fixed;top:200px;left:40px;z-index:99"><button id="off" class="btn btn-primary" disabled>Нельзя</button> <button id="on" class="btn btn-primary">Можно</button></div>'
      );
    });
    const colour = (id: string) => s!.page.locator(`#${id}`).evaluate((el) => getComputedStyle(el).backgroundColor);
    const offBefore = await colour('off');
    await s.page.locator('#off').hover({ force: true });
    expect(await colour('off')).toBe(offBefore);
    expect(offBefore).toBe('rgb(255, 122, 69)');
    await s.page.locator('#on').hover();
    await s.page.waitForFunction(() => getComputedStyle(document.getElementById('on') as Element).backgroundColor === 'rgb(255, 167, 118)');
  });

  it('the root tokens carry the theme values', async () => {
    s = await openInterface(browser, '/');
    await waitBooted(s.page);
    const tokens = await s.page.evaluate(() => {
      const st = getComputedStyle(document.documentElement);
      return ['--bg-0', '--accent', '--accent-2', '--fg-0', '--err', '--bg-1-rgb'].map((t) => st.getPropertyValue(t).trim());
    });
    expect(tokens).toEqual(['#08090c', '#ff7a45', '#ffa776', '#f0f2f8', '#ef4444', '13, 15, 20']);
    const body = await s.page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(body.startsWith('Manrope')).toBe(true);
  });
});
