// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The launcher's relay, as the window shows it to the page: a call posted to the window itself,
// its bridge answer (a JSON string) coming back from the window with the call's id. (This
// page's own postMessage does not name the window itself as the source, so the answers are
// dispatched as the window would deliver them.)
interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

let posted: Posted[];
let answer: (p: Posted) => unknown;
let bridge: typeof import('./bridge');

function relay(event: MessageEvent): void {
  const m = event.data as { corvesta?: string; id?: unknown; message?: string } | null;
  if (m?.corvesta !== 'call') return;
  const reply = (r: Record<string, unknown>) =>
    window.dispatchEvent(new MessageEvent('message', { data: { corvesta: 'answer', id: m.id, ...r }, origin: window.location.origin, source: window }));
  const msg = JSON.parse(m.message ?? '') as Posted;
  posted.push(msg);
  Promise.resolve()
    .then(() => answer(msg))
    .then(
      (raw) => reply({ raw }),
      (e: unknown) => reply({ failure: e instanceof Error ? e.message : String(e) })
    );
}

beforeEach(async () => {
  vi.resetModules();
  posted = [];
  const w = window as unknown as Record<string, unknown>;
  delete w.__CORVESTA_TEST_BRIDGE__;
  w.__CORVESTA_NATIVE__ = true;
  window.addEventListener('message', relay);
  bridge = await import('./bridge');
});

afterEach(() => window.removeEventListener('message', relay));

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

  it.each([['Command foo not allowed by ACL'], ['Command launch_v2 not found'], ['Сначала обновите лаунчер — запуск новых сборок закрыт до обновления']])(
    'rejects with exactly the error text %j',
    async (text) => {
      answer = () => JSON.stringify({ err: text });
      await expect(bridge.invoke('x')).rejects.toThrow(new Error(text));
    }
  );

  it('a failure the relay reports rejects with its text', async () => {
    answer = () => {
      throw new Error('handler gone');
    };
    await expect(bridge.invoke('x')).rejects.toThrow('handler gone');
  });

  it.each([
    ['another window', { source: {} as Window, origin: window.location.origin }],
    ['another origin', { source: window, origin: 'http://elsewhere.example' }]
  ])('an answer posted by %s is not taken', async (_, from) => {
    let release: () => void = () => {};
    answer = () => new Promise((ok) => (release = () => ok('{"ok":"real"}')));
    const call = bridge.invoke('current_os');
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    window.dispatchEvent(new MessageEvent('message', { data: { corvesta: 'answer', id: 1, raw: '{"ok":"forged"}' }, ...from }));
    release();
    expect(await call).toBe('real');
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
    expect(posted).toEqual([
      { cmd: 'plugin:dialog|open', args: { directory: true, multiple: false, title: 'Папка данных' } },
      { cmd: 'plugin:window|minimize', args: {} }
    ]);
  });

  it('events pushed through window.__CORVESTA__.emit reach the listeners until they unlisten', async () => {
    const got: unknown[] = [];
    const off = await bridge.listen('launcher://done', (p) => got.push(p));
    const emit = (window as unknown as { __CORVESTA__: { emit: (e: string, p: unknown) => void } }).__CORVESTA__.emit;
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
    (window as unknown as { __CORVESTA__: { emit: (e: string, p: unknown) => void } }).__CORVESTA__.emit('e', 5);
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
    await vi.waitFor(() => expect(posted).toHaveLength(2));
    expect(posted.map((p) => p.cmd)).toEqual(['plugin:window|start_dragging', 'plugin:window|toggle_maximize']);
  });
});

describe('outside the launcher', () => {
  it('has no bridge and every call fails', async () => {
    delete (window as unknown as Record<string, unknown>).__CORVESTA_NATIVE__;
    vi.resetModules();
    bridge = await import('./bridge');
    expect(bridge.hasNativeBridge()).toBe(false);
    await expect(bridge.invoke('current_os')).rejects.toThrow();
  });
});
