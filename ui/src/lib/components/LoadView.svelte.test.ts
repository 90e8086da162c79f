// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { installNative, ScriptedNative, settle } from '../../test/native';
import { applySnapshot, finishFailed, initialState, parseSnapshot, setCulprit, type LoadState } from '../rules/loadModel';
import LoadView from './LoadView.svelte';

let app: Record<string, unknown> | null = null;
let native: ScriptedNative;
const props = $state<{ load: LoadState }>({ load: initialState() });
const fixed: string[] = [];

beforeEach(() => {
  native = new ScriptedNative();
  installNative(native);
  props.load = initialState();
  fixed.length = 0;
});

afterEach(() => {
  if (app) void unmount(app);
  app = null;
  document.body.innerHTML = '';
});

function render(
  profile: Record<string, unknown> | null = {
    id: 'a',
    title: 'Альфа',
    loader: 'Forge',
    mcVersion: '1.20.1',
    modsCount: 3,
    tagLabels: ['Техно'],
    onlineNow: 21,
    slotsMax: 100,
    dailyPeak: 40,
    tps: 19.7
  }
) {
  app = mount(LoadView, {
    target: document.body,
    props: {
      get load() {
        return props.load;
      },
      expectation: null,
      profile: profile as never,
      slug: 'alpha',
      version: '2.1.0',
      autoJoin: true,
      covered: false,
      log: [{ id: 1, ts: '12:00:01.000', level: 'info', src: 'main', msg: 'Loading', stream: 'stdout' }],
      actions: { fixMod: (m: string) => fixed.push(m), report: () => fixed.push('report') }
    }
  });
  flushSync();
}

const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null;
const step = (elapsedMs: number, stage: string, extra: Record<string, unknown> = {}) => {
  props.load = applySnapshot(props.load, parseSnapshot({ elapsedMs, stage: { id: stage }, ...extra })!, null);
  flushSync();
};

describe('load view', () => {
  it('draws a running load and its stages', async () => {
    render();
    await settle();
    expect(native.listening('launcher://uihost-progress')).toBe(1);
    step(0, 'jvm');
    step(3000, 'discovery', { message: 'Scanning mod: jei', bar: { label: 'Mod Gather', current: 5, total: 20 } });
    expect(text('[data-title]')).toBe('АЛЬФА');
    expect(text('[data-subline]')).toBe('Forge · Minecraft 1.20.1 · 3 мода');
    expect(text('[data-tags]')).toContain('2.1.0');
    expect(text('[data-now-title]')).toBe('jei');
    expect(text('[data-now-sub]')).toBe('Поиск модов · сбор модов');
    expect(text('[data-now-count]')).toBe('5');
    expect(text('[data-rest]')).toBe('первый запуск · Поиск модов · этап 2 из 7');
    expect([...document.querySelectorAll('[data-stage]')].map((e) => e.getAttribute('data-status'))).toEqual([
      'done',
      'now',
      'wait',
      'wait',
      'wait',
      'wait',
      'wait'
    ]);
    expect(document.querySelector('[data-server-card]')).not.toBeNull();
    expect(document.querySelector('[data-close-game]')).toBeNull();
    native.emit('launcher://uihost-progress', { phase: 'download', done: 34, total: 100 });
    flushSync();
    expect(text('[data-uihost]')).toBe('Рантайм нового меню докачивается (34 %) — в этот раз игра откроется в прежнем меню');
  });

  it('a failed load with a culprit fixes the mod on Enter, not from the journal summary', () => {
    render(null);
    step(5000, 'mods');
    props.load = setCulprit(finishFailed(props.load, 'код выхода 1'), { mod: 'create', modId: 'create', errorKind: 'NPE' });
    flushSync();
    expect(document.querySelector('[data-load-view]')?.getAttribute('data-phase')).toBe('error');
    expect(text('[data-head]')).toBe('Ошибка');
    expect(document.querySelector('[data-fix]')?.textContent).toContain('Скачать create заново и перезапустить');
    const summary = document.querySelector('summary') as HTMLElement;
    summary.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(fixed).toEqual([]);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(fixed).toEqual(['create']);
    (document.querySelector('[data-report]') as HTMLElement).click();
    expect(fixed).toEqual(['create', 'report']);
  });

  it('Enter while running does nothing', () => {
    render();
    step(1000, 'jvm');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(fixed).toEqual([]);
  });
});
