// The loading-cover road of the launch screen, for a build enrolled in a test build.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNative, ScriptedNative, settle } from '../../test/native';

const NOW = 1_800_000_000_000;
const PNG = [137, 80, 78, 71, 13, 10, 26, 10, 0];
let native: ScriptedNative;
let nav: string[];
let mod: typeof import('./download.svelte');
let screens: InstanceType<typeof mod.DownloadScreen>[];

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  vi.resetModules();
  vi.stubEnv('VITE_CV_LOAD_COVER_ENROL', 'alpha, other');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
  nav = [];
  screens = [];
  native = new ScriptedNative({
    get_profile: (a) => ({ id: a.slug, title: 'Альфа', recommendedRamMb: 6144, coverUrl: 'https://example.org/c.png' }),
    refresh_session: () => ({ kind: 'Success', data: { accessToken: 'at2', clientToken: 'ct2', uuid: 'u-1', username: 'Steve', expire: NOW + 7_200_000 } }),
    session_save: () => null,
    launch_v2: () => new Promise(() => {}),
    report_failure: () => null,
    set_update_required: () => null,
    discord_set_activity: () => true,
    discord_clear_activity: () => null,
    game_window_visible: () => false,
    dismiss_launcher_window: () => null,
    l31_cover: (a) => (a.on ? { covered: true } : null),
    l31_release: () => null,
    l31_menu_art: () => PNG,
    ram_budget: () => ({ totalMb: 16_384, maxHeapMb: 12_000 }),
    game_load_history: () => [
      { totalMs: 40_000, stageMs: { jvm: 2000, discovery: 4000, mixins: 10_000, mods: 16_000, resources: 4000, world: 3500, menu: 500 } }
    ],
    crash_parse_log: () => ({ culpritMod: 'create', culpritModId: 'create', errorKind: 'NPE', f3c: false, stageHint: 'Создание модов', loader: 'forge' }),
    request_file_verify: () => null,
    kill_minecraft: () => 0
  });
  installNative(native);
  (URL as unknown as { createObjectURL: (b: Blob) => string }).createObjectURL = () => 'blob:art-1';
  (URL as unknown as { revokeObjectURL: (u: string) => void }).revokeObjectURL = () => {};
  const sessionStore = await import('../stores/session.svelte');
  sessionStore.session.user = { login: 'steve', uuid: 'u-1', username: 'Steve', accessToken: 'at', clientToken: 'ct', expire: NOW + 3_600_000 };
  mod = await import('./download.svelte');
});

afterEach(() => {
  for (const s of screens) s.destroy();
  vi.unstubAllEnvs();
  vi.useRealTimers();
});

async function started(slug = 'alpha') {
  const s = new mod.DownloadScreen(slug, (p) => nav.push(p));
  screens.push(s);
  void s.start();
  await settle(40);
  native.emit('launcher://done', { ok: true, errorCode: null, errorMessage: 'Клиент запущен', pid: 4242 });
  await settle(40);
  return s;
}

const load = (elapsedMs: number, stage: string, extra: Record<string, unknown> = {}) =>
  native.emit('launcher://game-load', { elapsedMs, stage: { id: stage, index: 0, total: 7 }, rssBytes: 1e9, cpuPercent: 50, xmxBytes: 4e9, ...extra });

describe('loading cover', () => {
  it('covers the window, fetches the art and history, and follows the snapshots', async () => {
    const s = await started();
    expect(s.coverView).toBe(true);
    expect(s.covered).toBe(true);
    expect(s.artUrl).toBe('blob:art-1');
    expect(s.arts.map((a) => a.source)).toEqual(['instance', 'cover']);
    expect(s.expectation?.totalMs).toBe(40_000);
    expect(s.pcMemMb).toBe(16_384);
    load(0, 'jvm');
    load(2500, 'discovery');
    load(9000, 'mods', { message: 'Constructing mod: create' });
    expect(s.loadState.stageIndex).toBe(3);
    expect(s.loadState.stageStartMs).toEqual([0, 2500, 9000, 9000, null, null, null]);
    load(9500, 'jvm', { heapUsedBytes: 'bad' });
    expect(s.loadState.stageIndex).toBe(3);
    native.emit('launcher://game-load', { nonsense: true });
    expect(s.loadState.last?.elapsedMs).toBe(9500);
  });

  it('ready ends the cover 1.2 s later; later snapshots change nothing', async () => {
    const s = await started();
    load(30_000, 'menu', { ready: true });
    expect(s.loadState.finished).toEqual({ kind: 'ready', atMs: 30_000 });
    load(31_000, 'menu');
    expect(s.loadState.last?.elapsedMs).toBe(30_000);
    await vi.advanceTimersByTimeAsync(1199);
    expect(native.argsOf('l31_cover')).toEqual([{ on: true }]);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.argsOf('l31_cover')).toEqual([{ on: true }, { on: false }]);
  });

  it('a crash while loading fails the state, finds the culprit, and the actions lead on', async () => {
    const s = await started();
    load(12_000, 'mods');
    native.emit('launcher://done', { ok: false, errorCode: 'CLIENT_CRASHED', errorMessage: null, pid: 4242, exitCode: '1' });
    await settle(20);
    expect(s.loadState.finished).toMatchObject({ kind: 'failed', reason: 'код выхода 1', culprit: { mod: 'create', modId: 'create', errorKind: 'NPE' } });
    expect(native.count('l31_release')).toBe(1);
    s.coverReport();
    expect(nav.pop()).toBe('/error/crashed?slug=alpha&code=CLIENT_CRASHED&during=1&message=%D0%BA%D0%BE%D0%B4+%D0%B2%D1%8B%D1%85%D0%BE%D0%B4%D0%B0+1');
    s.coverFixMod();
    expect(native.argsOf('request_file_verify')).toEqual([{ slug: 'alpha' }]);
    expect(nav).toEqual(['/card/alpha', '/download/alpha']);
  });

  it('art that is no picture leaves only the cover address; a build not on the list gets the quiet panel', async () => {
    native.on('l31_menu_art', () => [71, 73, 70, 56]);
    const s = await started();
    expect(s.artUrl).toBeNull();
    expect(s.artPending).toBe(false);
    expect(s.arts).toEqual([{ src: 'https://example.org/c.png', source: 'cover' }]);
    const plain = await started('beta');
    expect(plain.coverView).toBe(false);
  });
});
