// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';

// The launcher's script-message bridge: postMessage answers a JSON string.
interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

let posted: Posted[];
let answer: (p: Posted) => unknown;
let bridge: typeof import('./bridge');

beforeEach(async () => {
  vi.resetModules();
  posted = [];
  const w = window as unknown as Record<string, unknown>;
  delete w.__CORVESTA_TEST_BRIDGE__;
  w.webkit = {
    messageHandlers: {
      corvesta: {
        postMessage: async (text: string) => {
          const msg = JSON.parse(text) as Posted;
          posted.push(msg);
          return answer(msg);
        }
      }
    }
  };
  bridge = await import('./bridge');
});

describe('native bridge', () => {
  it('sends the name and arguments and resolves with the answer value', async () => {
    answer = () => JSON.stringify({ ok: { pid: 3 } });
    expect(await bridge.invoke('launch_v2', { slug: 'a' })).toEqual({ pid: 3 });
    expect(posted).toEqual([{ cmd: 'launch_v2', args: { slug: 'a' } }]);
  });

  it('sends an empty object for a command without arguments', async () => {
    answer = () => '{"ok":null}';
    expect(await bridge.invoke('current_os')).toBeNull();
    expect(posted[0]).toEqual({ cmd: 'current_os', args: {} });
  });

  it.each([
    ['Command foo not allowed by ACL'],
    ['Command launch_v2 not found'],
    ['Сначала обновите лаунчер — запуск новых сборок закрыт до обновления']
  ])('rejects with exactly the error text %j', async (text) => {
    answer = () => JSON.stringify({ err: text });
    await expect(bridge.invoke('x')).rejects.toThrow(new Error(text));
  });

  it('a transport failure rejects with its text', async () => {
    answer = () => {
      throw new Error('handler gone');
    };
    await expect(bridge.invoke('x')).rejects.toThrow('handler gone');
  });

  it('an unreadable answer rejects', async () => {
    answer = () => 'not json';
    await expect(bridge.invoke('x')).rejects.toThrow(/Неразборчивый ответ лаунчера/);
  });

  it('framework operations go through the same channel', async () => {
    answer = () => '{"ok":"/home/p/games"}';
    expect(await bridge.chooseFolder('Папка данных')).toBe('/home/p/games');
    answer = () => '{"ok":null}';
    await bridge.windowOps.minimize();
    await bridge.openUrl('https://example.org');
    expect(posted).toEqual([
      { cmd: 'plugin:dialog|open', args: { directory: true, multiple: false, title: 'Папка данных' } },
      { cmd: 'plugin:window|minimize', args: {} },
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.org' } }
    ]);
  });

  it('events pushed through window.__CORVESTA__.emit reach the listeners until they unlisten', async () => {
    const got: unknown[] = [];
    const off = await bridge.listen('launcher://done', (p) => got.push(p));
    const emit = (window as unknown as { __CORVESTA__: { emit(e: string, p: unknown): void } }).__CORVESTA__.emit;
    emit('launcher://done', { ok: true });
    emit('launcher://other', 1);
    off();
    emit('launcher://done', { ok: false });
    expect(got).toEqual([{ ok: true }]);
  });

  it('a failing listener does not stop the others', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    await bridge.listen('e', () => {
      throw new Error('boom');
    });
    await bridge.listen('e', (p) => got.push(p));
    (window as unknown as { __CORVESTA__: { emit(e: string, p: unknown): void } }).__CORVESTA__.emit('e', 5);
    expect(got).toEqual([5]);
  });

  it('the drag region starts dragging on a press and toggles maximisation on a double press', async () => {
    answer = () => '{"ok":null}';
    document.body.innerHTML = '<header data-corvesta-drag-region><span id="t">T</span><button id="b">x</button></header>';
    const off = bridge.installDragRegion();
    const press = (id: string, detail: number, button = 0) =>
      document.getElementById(id)?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, detail }));
    press('t', 1);
    press('t', 2);
    press('t', 1, 1);
    press('b', 1);
    off();
    press('t', 1);
    await Promise.resolve();
    expect(posted.map((p) => p.cmd)).toEqual(['plugin:window|start_dragging', 'plugin:window|toggle_maximize']);
  });
});

describe('outside the launcher', () => {
  it('has no bridge and every call fails', async () => {
    delete (window as unknown as Record<string, unknown>).webkit;
    vi.resetModules();
    bridge = await import('./bridge');
    expect(bridge.hasNativeBridge()).toBe(false);
    await expect(bridge.invoke('current_os')).rejects.toThrow();
  });
});
