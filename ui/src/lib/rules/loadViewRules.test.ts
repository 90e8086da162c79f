import { describe, expect, it, vi } from 'vitest';
import { CDN_FIRST_ORIGIN_HOST, CDN_SECOND_ORIGIN_HOST } from './cdnConfig';
import {
  artCandidates,
  artFromAnswer,
  expectedTimes,
  fetchArt,
  memoryNoteTail,
  railSubLine,
  readHistory,
  readUihostProgress,
  sparkline,
  tpsLabel,
  uihostLine,
  type LoadRunRecord
} from './loadViewRules';

const PNG = [137, 80, 78, 71, 13, 10, 26, 10, 1, 2];
const JPEG = [255, 216, 255, 224];

describe('menu art', () => {
  it.each([
    ['a PNG buffer', new Uint8Array(PNG).buffer, 'image/png'],
    ['a JPEG typed view', new Uint8Array([0, ...JPEG]).subarray(1), 'image/jpeg'],
    ['a PNG byte list', PNG, 'image/png'],
    ['GIF bytes', [...new TextEncoder().encode('GIF89a')], null],
    ['an empty buffer', new ArrayBuffer(0), null],
    ['a list with a non-byte', [...PNG, 256], null],
    ['a text', 'PNG', null],
    ['null', null, null]
  ])('%s', (_what, answer, mime) => expect(artFromAnswer(answer)?.mime ?? null).toBe(mime));

  it('more than 16 MiB is no art', () => {
    const big = new Uint8Array(16 * 1024 * 1024 + 1);
    big.set(PNG);
    expect(artFromAnswer(big)).toBeNull();
    expect(artFromAnswer(big.subarray(0, 16 * 1024 * 1024))?.mime).toBe('image/png');
  });

  it('a late or failing fetch gives no art', async () => {
    vi.useFakeTimers();
    try {
      const late = fetchArt(() => new Promise((ok) => setTimeout(() => ok(PNG), 1600)));
      await vi.advanceTimersByTimeAsync(1600);
      expect(await late).toBeNull();
      const inTime = fetchArt(() => new Promise((ok) => setTimeout(() => ok(PNG), 1400)));
      await vi.advanceTimersByTimeAsync(1400);
      expect((await inTime)?.mime).toBe('image/png');
      expect(await fetchArt(() => Promise.reject(new Error('арт меню не прочитан: x')))).toBeNull();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('candidates: the instance art first, then the cover on both CDN origins', () => {
    const blob = 'blob:http://local/1';
    const cover = `https://${CDN_FIRST_ORIGIN_HOST}/site/servers/${'a'.repeat(64)}/c.png`;
    expect(artCandidates(blob, cover)).toEqual([
      { src: blob, source: 'instance' },
      { src: cover.replace(CDN_FIRST_ORIGIN_HOST, CDN_SECOND_ORIGIN_HOST), source: 'cover' },
      { src: cover, source: 'cover' }
    ]);
    expect(artCandidates(null, 'ftp://x/c.png')).toEqual([]);
    expect(artCandidates('https://x/c.png', 'https://x/c.png')).toEqual([{ src: 'https://x/c.png', source: 'instance' }]);
    expect(artCandidates(' DATA:image/png;base64,AA ', 'data:text/html,x')).toEqual([{ src: 'DATA:image/png;base64,AA', source: 'instance' }]);
    expect(artCandidates('javascript:1', ' HTTP://x/a.png ')).toEqual([{ src: 'HTTP://x/a.png', source: 'cover' }]);
  });
});

describe('load history and expected times', () => {
  it.each([
    ['an object', { totalMs: 5 }],
    ['a text', 'x'],
    ['null', null]
  ])('%s gives no runs', (_what, answer) => {
    expect(readHistory(answer)).toEqual([]);
    expect(expectedTimes(readHistory(answer))).toBeNull();
  });

  it('keeps valid runs and stage values, the last five', () => {
    const answer = [
      { totalMs: 0, stageMs: { jvm: 1 } },
      'junk',
      { totalMs: 1000, stageMs: { jvm: -1, mods: 300, world: 'x' } },
      { totalMs: 1100, stageMs: [1] },
      { totalMs: 1200 },
      { totalMs: 1300 },
      { totalMs: 1400 },
      { totalMs: 1500, stageMs: { menu: 0 } }
    ];
    const runs = readHistory(answer);
    expect(runs.map((r) => r.totalMs)).toEqual([1100, 1200, 1300, 1400, 1500]);
    expect(runs[4]?.stageMs).toEqual({ menu: 0 });
    expect(readHistory(answer.slice(0, 3))).toEqual([{ totalMs: 1000, stageMs: { mods: 300 } }]);
  });

  it('medians per stage; missing stages share the rest by their typical times', () => {
    const runs: LoadRunRecord[] = [61_000, 60_000, 62_000, 61_500, 60_500].map((totalMs, i) => ({
      totalMs,
      stageMs: { jvm: 3000 + i * 100, discovery: 5000, mixins: 15_000 + (i % 2) * 1000, mods: 20_000 }
    }));
    const x = expectedTimes(runs)!;
    expect(x.totalMs).toBe(61_000);
    expect(x.stageMs.slice(0, 4)).toEqual([3200, 5000, 15_000, 20_000]);
    const rest = 61_000 - 43_200;
    const spare = 4600 + 5800 + 600;
    expect(x.stageMs[4]).toBeCloseTo((rest * 4600) / spare, 6);
    expect(x.stageMs[6]).toBeCloseTo((rest * 600) / spare, 6);
    expect(
      expectedTimes([
        { totalMs: 4000, stageMs: {} },
        { totalMs: 5000, stageMs: {} }
      ])?.totalMs
    ).toBe(4500);
    const over = expectedTimes([{ totalMs: 1000, stageMs: { jvm: 1000, discovery: 1000, mixins: 1000, mods: 1000, resources: 1000, world: 1000 } }]);
    expect(over?.stageMs[6]).toBe(0);
  });
});

describe('menu engine progress', () => {
  it.each([
    [{ phase: 'download', done: 34, total: 100 }, 'Рантайм нового меню докачивается (34 %) — в этот раз игра откроется в прежнем меню'],
    [{ phase: 'download' }, 'Рантайм нового меню докачивается — в этот раз игра откроется в прежнем меню'],
    [{ phase: 'download', done: 300, total: 100 }, 'Рантайм нового меню докачивается (100 %) — в этот раз игра откроется в прежнем меню'],
    [{ phase: 'unpack' }, 'Рантайм нового меню распаковывается — в этот раз игра откроется в прежнем меню'],
    [{ phase: 'ready', code: 'x', why: 'y' }, 'Рантайм нового меню готов — новое меню заработает со следующего запуска'],
    [{ phase: 'failed', code: 'bad_signature', why: '' }, 'Новое меню не загрузилось — играем в прежнем меню'],
    [{ phase: 'failed', code: 'bad_signature', why: ' подпись не сошлась ' }, 'Новое меню не загрузилось: подпись не сошлась — играем в прежнем меню']
  ])('%j', (payload, line) => expect(uihostLine(readUihostProgress(payload)!)).toBe(line));

  it.each([[null], ['download'], [{ phase: 'other' }], [{}], [[{ phase: 'ready' }]]])('ignores %j', (payload) =>
    expect(readUihostProgress(payload)).toBeNull()
  );
});

describe('texts and drawing', () => {
  it('sparkline points', () => {
    expect(sparkline([5], 10, 60, 20)).toBeNull();
    expect(sparkline([1, 2], 0, 60, 20)).toBeNull();
    expect(sparkline([0, 10, 20], 10, 60, 20)).toEqual({ line: '0.0,19.0 30.0,1.0 60.0,1.0', area: '0.0,20.0 0.0,19.0 30.0,1.0 60.0,1.0 60.0,20.0' });
  });

  it.each([
    [null, 'TPS'],
    [19.5, 'TPS — без лагов'],
    [17, 'TPS — бывают подтормаживания'],
    [16.9, 'TPS — сервер тормозит']
  ])('TPS label %s', (tps, label) => expect(tpsLabel(tps)).toBe(label));

  it('rail sub-line and the memory note tail', () => {
    expect(railSubLine({ loader: 'Forge', mcVersion: '1.20.1', modsCount: 142 })).toBe('Forge · Minecraft 1.20.1 · 142 мода');
    expect(railSubLine({ loader: null, mcVersion: '1.21', modsCount: 0 })).toBe('Minecraft 1.21');
    expect(railSubLine(null)).toBe('');
    expect(memoryNoteTail(16_384, 6 * 1024 ** 3)).toBe(' В этом ПК 16 ГБ — игре сейчас выделено 6.');
    expect(memoryNoteTail(8000, 2.5 * 1024 ** 3)).toBe(' В этом ПК 8 ГБ — игре сейчас выделено 2,5.');
    expect(memoryNoteTail(null, 1)).toBe('');
  });
});
