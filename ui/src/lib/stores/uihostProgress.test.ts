import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

describe('menu engine progress', () => {
  let native: ScriptedNative;
  beforeEach(() => {
    vi.resetModules();
    native = new ScriptedNative();
    installNative(native);
  });
  afterEach(() => vi.resetModules());

  it('listens once per page; a new view resets the status; bad payloads change nothing', async () => {
    const { uihostProgress } = await import('./uihostProgress.svelte');
    await uihostProgress.start();
    await uihostProgress.start();
    expect(native.listening('launcher://uihost-progress')).toBe(1);
    native.emit('launcher://uihost-progress', { phase: 'download', done: 1, total: 2 });
    native.emit('launcher://uihost-progress', { phase: 'nonsense' });
    expect(uihostProgress.status).toEqual({ phase: 'download', percent: 50, code: null, why: null });
    await uihostProgress.start();
    expect(uihostProgress.status.phase).toBeNull();
  });

  it('a failed subscription lets the next view try again', async () => {
    native.refuseListen.add('launcher://uihost-progress');
    const { uihostProgress } = await import('./uihostProgress.svelte');
    await uihostProgress.start();
    expect(native.listening('launcher://uihost-progress')).toBe(0);
    native.refuseListen.clear();
    await uihostProgress.start();
    await settle();
    expect(native.listening('launcher://uihost-progress')).toBe(1);
  });
});
