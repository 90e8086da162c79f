// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

let native: ScriptedNative;
let links: (typeof import('./links'))['links'];
let clipboard: string[];
let remove: (() => void) | null;

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  native = new ScriptedNative({
    open_external_url: (a) => {
      const url = String(a.url);
      if (!/^(https?:\/\/|mailto:)/.test(url)) throw new Error(`Схема адреса не разрешена: ${url}`);
      return null;
    },
    get_backend_url: () => 'https://api.127.0.0.1'
  });
  installNative(native);
  clipboard = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (t: string) => void clipboard.push(t) }
  });
  links = (await import('./links')).links;
  remove = null;
});

afterEach(() => {
  remove?.();
  vi.restoreAllMocks();
});

// Reports whether the handler took the click, then keeps the test page where it is.
function click(html: string, init: MouseEventInit = {}) {
  document.body.innerHTML = html;
  const target = document.querySelector('[data-hit]') as HTMLElement;
  const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
  let reached = false;
  let prevented = false;
  const last = (e: Event) => {
    reached = true;
    prevented = e.defaultPrevented;
    e.preventDefault();
  };
  window.addEventListener('click', last);
  target.dispatchEvent(event);
  window.removeEventListener('click', last);
  return { taken: reached ? prevented : event.defaultPrevented, reached };
}

describe('link handler', () => {
  beforeEach(() => {
    remove = links.installLinkHandler();
  });

  it('a "_blank" https link opens in the browser and the page stays', async () => {
    const event = click('<a href="https://127.0.0.1/rules" target="_blank"><span data-hit>правила</span></a>');
    await settle();
    expect(event.taken).toBe(true);
    expect(event.reached).toBe(false);
    expect(native.argsOf('open_external_url')).toEqual([{ url: 'https://127.0.0.1/rules' }]);
  });

  it.each([
    ['without "_blank"', '<a href="https://127.0.0.1/x" data-hit>x</a>', {}],
    ['a middle-button click', '<a href="https://127.0.0.1/x" target="_blank" data-hit>x</a>', { button: 1 }],
    ['another scheme', '<a href="ftp://127.0.0.1/x" target="_blank" data-hit>x</a>', {}],
    ['no link at all', '<span data-hit>x</span>', {}]
  ])('%s is left to the webview', async (_, html, init) => {
    const event = click(html, init);
    await settle();
    expect(event.taken).toBe(false);
    expect(native.count('open_external_url')).toBe(0);
  });

  it('an already handled click is skipped', async () => {
    document.body.innerHTML = '<a href="https://127.0.0.1/x" target="_blank" data-hit>x</a>';
    const a = document.querySelector('a') as HTMLElement;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    event.preventDefault();
    a.dispatchEvent(event);
    await settle();
    expect(native.count('open_external_url')).toBe(0);
  });

  it('a refused "tel:" link ends on the clipboard', async () => {
    click('<a href="tel:+70000000000" target="_blank" data-hit>позвонить</a>');
    await settle();
    expect(native.count('open_external_url')).toBe(1);
    expect(clipboard).toEqual(['tel:+70000000000']);
  });

  it('the remover takes the handler away', async () => {
    remove?.();
    remove = null;
    const event = click('<a href="https://127.0.0.1/x" target="_blank" data-hit>x</a>');
    await settle();
    expect(event.taken).toBe(false);
  });
});

describe('backend origin', () => {
  it('answers the development address until the origin is known, then the origin', async () => {
    expect(links.backendOrigin()).toBe('http://127.0.0.1:8080');
    const a = links.loadBackendOrigin();
    const b = links.loadBackendOrigin();
    expect(await a).toBe('https://api.127.0.0.1');
    expect(await b).toBe('https://api.127.0.0.1');
    await links.loadBackendOrigin();
    expect(native.count('get_backend_url')).toBe(1);
    expect(links.backendOrigin()).toBe('https://api.127.0.0.1');
  });

  it('a failed load stays failed for the page', async () => {
    native.on('get_backend_url', () => {
      throw new Error('нет');
    });
    await expect(links.loadBackendOrigin()).rejects.toThrow('нет');
    await expect(links.loadBackendOrigin()).rejects.toThrow('нет');
    expect(native.count('get_backend_url')).toBe(1);
    expect(links.backendOrigin()).toBe('http://127.0.0.1:8080');
  });
});
