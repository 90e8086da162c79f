import { describe, expect, it } from 'vitest';
import {
  applySnapshot,
  barLabel,
  buildView,
  decimalComma,
  duration,
  finishFailed,
  finishReady,
  gigabytes,
  initialState,
  isEnrolledInLoadCover,
  journalLines,
  mss,
  modOfMessage,
  nameHue,
  parseSnapshot,
  plural,
  scaledExpectation,
  setCulprit,
  slowStage,
  timeLeft,
  titleFit,
  tpsText,
  type ExpectedTimes,
  type LoadState
} from './loadModel';
import type { LoadSnapshot } from '../native/types';
import type { LogEntry } from './gameLogRules';

const GiB = 1024 ** 3;

function snap(stage: string, elapsedMs: number, extra: Record<string, unknown> = {}): LoadSnapshot {
  const s = parseSnapshot({ elapsedMs, stage: { id: stage, index: 0, total: 7 }, ...extra });
  if (!s) throw new Error('bad snapshot');
  return s;
}

function feed(list: LoadSnapshot[], x: ExpectedTimes | null = null): LoadState {
  return list.reduce((st, t) => applySnapshot(st, t, x), initialState());
}

describe('formatting', () => {
  it.each([
    [3400, '3,4 с'],
    [9949, '9,9 с'],
    [9950, '10 с'],
    [59_499, '59 с'],
    [59_500, '1:00'],
    [75_000, '1:15'],
    [-5, '0,0 с'],
    [3_725_000, '62:05']
  ])('duration %d → %s', (ms, text) => expect(duration(ms)).toBe(text));

  it.each([
    [0, '0:00'],
    [61_999, '1:01'],
    [-1, '0:00']
  ])('m:ss %d → %s', (ms, text) => expect(mss(ms)).toBe(text));

  it('writes decimal commas, gigabytes and TPS', () => {
    expect(decimalComma(2.25, 1)).toBe((2.25).toFixed(1).replace('.', ','));
    expect(gigabytes(3.5 * GiB)).toBe('3,5');
    expect(gigabytes(-10)).toBe('0,0');
    expect(tpsText(25)).toBe('20,0');
    expect(tpsText(-1)).toBe('0,0');
    expect(tpsText(19.46)).toBe('19,5');
  });

  it.each([
    [0, 'игроков'],
    [1, 'игрок'],
    [2, 'игрока'],
    [104, 'игрока'],
    [111, 'игроков'],
    [21, 'игрок']
  ])('plural %d → %s', (n, word) => expect(plural(n, 'игрок', 'игрока', 'игроков')).toBe(word));

  it.each([
    ['CORVEST', { px: 72, lines: 1 }],
    ['ABCDE', { px: 72, lines: 1 }],
    ['A'.repeat(30), { px: 32, lines: 2 }],
    ['A'.repeat(14), { px: 48, lines: 1 }],
    ['ВЕЛИКОЕ ПРИКЛЮЧЕНИЕ ТЕХНО', { px: 40, lines: 2 }]
  ])('title fit of %s', (text, fit) => expect(titleFit(text)).toEqual(fit));

  it('compact title fit never splits', () => {
    expect(titleFit('ВЕЛИКОЕ ПРИКЛЮЧЕНИЕ', 560, 56, false)).toEqual({ px: 32, lines: 1 });
    expect(titleFit('ВЕЛИКОЕ ПРИКЛЮЧЕНИЕ ТЕХНО МАГИЯ', 560, 56, false)).toEqual({ px: 32, lines: 2 });
  });

  it('name hue is FNV-1a modulo 360', () => {
    expect(nameHue('')).toBe(61);
    expect(nameHue('create')).toBe(nameHue('create'));
    expect(nameHue('create')).not.toBe(nameHue('Create'));
    expect(nameHue('jei')).toBeGreaterThanOrEqual(0);
    expect(nameHue('jei')).toBeLessThan(360);
  });

  it.each([
    [' Mod Construction ', 'создание модов'],
    ['LOADING COMPLETE', 'завершение'],
    ['  Sound engine ', 'Sound engine']
  ])('bar label %s', (label, text) => expect(barLabel(label)).toBe(text));

  it.each([
    ['Constructing mod: create', 'create'],
    ['Loading mods jei-1.20.1 ', 'jei-1.20.1'],
    ['MOD:: Botania', 'Botania'],
    ['Loading model', null],
    ['remod:thing', null],
    [null, null]
  ])('mod of message %s', (text, mod) => expect(modOfMessage(text)).toBe(mod));

  it('no build is enrolled in the loading cover', () => {
    for (const slug of ['alpha', 'ALPHA', '', null, undefined, ' x ']) expect(isEnrolledInLoadCover(slug)).toBe(false);
  });
});

describe('parse snapshot', () => {
  it.each([
    ['not an object', 'x'],
    ['an array', []],
    ['null', null],
    ['no elapsedMs', { stage: { id: 'jvm' } }],
    ['negative elapsedMs', { elapsedMs: -1, stage: { id: 'jvm' } }],
    ['elapsedMs as text', { elapsedMs: '5', stage: { id: 'jvm' } }],
    ['no stage', { elapsedMs: 5 }],
    ['stage id not text', { elapsedMs: 5, stage: { id: 3 } }]
  ])('refuses %s', (_what, payload) => expect(parseSnapshot(payload)).toBeNull());

  it('reads a full payload and cleans its values', () => {
    const s = parseSnapshot({
      elapsedMs: 1500,
      rssBytes: -4,
      cpuPercent: Number.NaN,
      xmxBytes: 4 * GiB,
      heapUsedBytes: 0,
      heapMaxBytes: 0,
      message: '   ',
      ready: 'true',
      expectedMs: 0,
      etaMs: 0,
      stage: { id: 'mods', index: 3.7, total: 7 },
      bar: { label: 7, current: 120, total: 100 }
    });
    expect(s).toEqual({
      elapsedMs: 1500,
      rssBytes: 0,
      cpuPercent: 0,
      xmxBytes: 4 * GiB,
      heapUsedBytes: 0,
      heapMaxBytes: null,
      stage: { id: 'mods', index: 3, total: 7 },
      bar: { label: '', current: 100, total: 100 },
      message: null,
      ready: false,
      expectedMs: null,
      etaMs: 0
    });
  });

  it.each([[{ label: 'x', current: 5, total: 0 }], [{ label: 'x', total: 10 }], [{ label: 'x', current: 'a', total: 10 }], ['bar']])(
    'a bar without a total above 0 and a current is none: %j',
    (bar) => expect(snap('jvm', 1, { bar }).bar).toBeNull()
  );

  it('an unknown stage id uses its index, clamped', () => {
    const st = applySnapshot(initialState(), parseSnapshot({ elapsedMs: 1, stage: { id: 'later', index: 9 } })!, null);
    expect(st.stageIndex).toBe(6);
  });
});

describe('apply snapshot', () => {
  it('a first snapshot at "mods" leaves the skipped starts unknown', () => {
    const st = feed([snap('mods', 12_000)]);
    expect(st.stageStartMs).toEqual([0, null, null, 12_000, null, null, null]);
    expect(st.fraction).toBeCloseTo((3400 + 6700 + 17_400) / 58_600, 6);
    const rows = buildView(st, null, { autoJoin: false, packTitle: 'A' }).stages;
    expect(rows.slice(0, 3).map((r) => [r.number, r.status, r.time])).toEqual([
      [1, 'done', ''],
      [2, 'done', ''],
      [3, 'done', '']
    ]);
  });

  it('the stage and the fraction never go back', () => {
    const a = feed([snap('jvm', 0), snap('resources', 40_000)]);
    const b = applySnapshot(a, snap('mixins', 40_500), null);
    expect(b.stageIndex).toBe(4);
    expect(b.fraction).toBeGreaterThanOrEqual(a.fraction);
    const low = applySnapshot(a, snap('resources', 40_000, { bar: { label: '', current: 0, total: 10 } }), null);
    expect(low.fraction).toBe(a.fraction);
  });

  it('stages skipped between two snapshots start together and show no duration', () => {
    const st = feed([snap('discovery', 1000), snap('resources', 1500)]);
    expect(st.stageStartMs.slice(2, 5)).toEqual([1500, 1500, 1500]);
    const rows = buildView(st, null, { autoJoin: false, packTitle: 'A' }).stages;
    expect(rows[1]?.time).toBe('0,5 с');
    expect(rows[2]?.time).toBe('');
    expect(rows[3]?.time).toBe('');
  });

  it('low memory turns on above 0.9 and off at 0.85 or below', () => {
    const at = (ratio: number) => snap('mods', 1000, { xmxBytes: 100, heapUsedBytes: ratio * 100, heapMaxBytes: 200 });
    const flags: boolean[] = [];
    let st = initialState();
    for (const r of [0.88, 0.91, 0.86, 0.85, 0.86]) {
      st = applySnapshot(st, at(r), null);
      flags.push(st.lowMem);
    }
    expect(flags).toEqual([false, true, true, false, false]);
    expect(applySnapshot(initialState(), snap('mods', 1, { heapMaxBytes: 100, heapUsedBytes: 95 }), null).lowMem).toBe(true);
    expect(applySnapshot(initialState(), snap('mods', 1, { rssBytes: 95 }), null).lowMem).toBe(false);
  });

  it('keeps the last 120 memory and processor samples', () => {
    let st = initialState();
    for (let i = 0; i < 130; i++) st = applySnapshot(st, snap('mods', i, { rssBytes: i + 1, heapUsedBytes: i % 2 ? 7 : null, cpuPercent: 150 }), null);
    expect(st.memHist).toHaveLength(120);
    expect(st.memHist.slice(-2)).toEqual([129, 7]);
    expect(st.cpuHist.every((v) => v === 100)).toBe(true);
  });

  it('a ready snapshot finishes the load; nothing changes it afterwards', () => {
    const st = feed([snap('mods', 1000, { heapUsedBytes: 95, xmxBytes: 100 }), snap('menu', 30_000, { ready: true })]);
    expect(st.finished).toEqual({ kind: 'ready', atMs: 30_000 });
    expect(st.fraction).toBe(1);
    expect(st.lowMem).toBe(false);
    expect(applySnapshot(st, snap('menu', 31_000), null)).toBe(st);
    expect(finishFailed(st, 'x')).toBe(st);
    expect(finishReady(st, 5)).toBe(st);
  });

  it('finish as failed keeps the fraction; only the first culprit sticks', () => {
    const run = feed([snap('mods', 10_000)]);
    const failed = finishFailed(run, 'код выхода 1');
    expect(failed.finished).toEqual({ kind: 'failed', atMs: 10_000, reason: 'код выхода 1', culprit: null });
    expect(failed.fraction).toBe(run.fraction);
    const one = setCulprit(failed, { mod: 'create', modId: 'create', errorKind: 'NPE' });
    const two = setCulprit(one, { mod: 'jei', modId: null, errorKind: 'x' });
    expect(two.finished).toMatchObject({ culprit: { mod: 'create' } });
    expect(setCulprit(run, { mod: 'jei', modId: null, errorKind: 'x' })).toBe(run);
    expect(finishFailed(initialState(), 'r').finished?.atMs).toBe(0);
  });
});

describe('expectations and estimates', () => {
  const history: ExpectedTimes = { totalMs: 30_000, stageMs: [1000, 2000, 3000, 10_000, 4000, 5000, 5000] };

  it('expectedMs scales every stage time', () => {
    expect(scaledExpectation(history, 60_000)?.stageMs).toEqual([2000, 4000, 6000, 20_000, 8000, 10_000, 10_000]);
    expect(scaledExpectation(history, null)).toBe(history);
    expect(scaledExpectation(null, null)).toBeNull();
    expect(scaledExpectation({ totalMs: 1, stageMs: [0, 0, 0, 0, 0, 0, 0] }, 7000)?.stageMs).toEqual([1000, 1000, 1000, 1000, 1000, 1000, 1000]);
    expect(scaledExpectation(null, 58_600)?.stageMs).toEqual([3400, 6700, 17_400, 20_100, 4600, 5800, 600]);
  });

  it('without history, expectedMs or etaMs: first launch, no slow stage, no "из ~"', () => {
    const st = feed([snap('jvm', 0), snap('mods', 200_000)]);
    const v = buildView(applySnapshot(st, snap('mods', 400_000), null), null, { autoJoin: false, packTitle: 'A' });
    expect(v.rest).toBe('первый запуск');
    expect(v.prev).toBeNull();
    expect(v.note).toBeNull();
    expect(v.stages.filter((r) => r.status === 'wait').map((r) => r.time)).toEqual(['', '', '']);
    expect(v.stagesHead).toBe('3 из 7');
  });

  it('time left: the native estimate wins; a bar averages with the expected rest', () => {
    const x: ExpectedTimes = { totalMs: 100_000, stageMs: [1000, 1000, 1000, 10_000, 2000, 3000, 500] };
    const st = feed([snap('jvm', 0), snap('mods', 10_000), snap('mods', 14_000, { bar: { label: '', current: 25, total: 100 } })], x);
    expect(timeLeft(st, x)).toBe(9000 + 5500);
    expect(timeLeft(applySnapshot(st, snap('mods', 14_500, { etaMs: 777 }), x), x)).toBe(777);
    const over = applySnapshot(st, snap('mods', 40_000), x);
    expect(timeLeft(over, x)).toBe(1000 + 5500);
    expect(timeLeft(finishReady(st), x)).toBeNull();
    expect(timeLeft(st, null)).toBeNull();
  });

  it('a stage expected at 4 s is slow from 9 s on, not at 8.5 s', () => {
    const x: ExpectedTimes = { totalMs: 20_000, stageMs: [1000, 4000, 1000, 1000, 1000, 1000, 1000] };
    const base = feed([snap('jvm', 0), snap('discovery', 1000)], x);
    expect(slowStage(applySnapshot(base, snap('discovery', 9500), x), x)).toBeNull();
    const slow = applySnapshot(base, snap('discovery', 10_000, { message: 'Scanning mod: jei', cpuPercent: 35 }), x);
    expect(slowStage(slow, x)).toEqual({ index: 1, forMs: 9000, usualMs: 4000, mod: 'jei' });
    const v = buildView(slow, x, { autoJoin: false, packTitle: 'A' });
    expect(v.note).toEqual({ kind: 'slow', title: 'jei грузится 9,0 с — обычно 4,0 с', busy: true });
    expect(v.now.mode).toBe('slow');
    expect(v.stages[1]?.slow).toBe(true);
    const quiet = buildView(applySnapshot(base, snap('discovery', 10_000, { cpuPercent: 5 }), x), x, { autoJoin: false, packTitle: 'A' });
    expect(quiet.note).toEqual({ kind: 'slow', title: 'Поиск модов — 9,0 с, обычно 4,0 с', busy: false });
  });
});

describe('build view', () => {
  const x: ExpectedTimes = { totalMs: 60_000, stageMs: [3000, 6000, 15_000, 24_000, 6000, 5400, 600] };
  const opts = { autoJoin: true, packTitle: 'Альфа' };

  it('while running', () => {
    const st = feed(
      [
        snap('jvm', 0),
        snap('discovery', 3000),
        snap('mods', 20_000, { message: 'Constructing mod: create', heapUsedBytes: 1.5 * GiB, xmxBytes: 4 * GiB, cpuPercent: 66.6 }),
        snap('mods', 26_000, {
          message: 'Constructing mod: create',
          bar: { label: 'Mod Construction', current: 40.4, total: 120 },
          heapUsedBytes: 2 * GiB,
          xmxBytes: 4 * GiB,
          cpuPercent: 66.6
        })
      ],
      x
    );
    const v = buildView(st, x, opts);
    expect(v).toMatchObject({
      phase: 'run',
      head: String(v.percent),
      line: 'Создание модов · этап 4 из 7',
      elapsed: '0:26',
      prev: 'из ~1:00',
      stagesHead: '3 из 7 · всего ~1:00'
    });
    expect(v.rest).toMatch(/^осталось ~/);
    expect(v.ticks).toEqual([0.05, 0.15, 0.4, 0.8, 0.9, 0.99]);
    expect(v.stages.map((r) => [r.status, r.time, r.timeOf])).toEqual([
      ['done', '3,0 с', ''],
      ['done', '17 с', ''],
      ['done', '', ''],
      ['now', '6,0 с', ' / ~24 с'],
      ['wait', '~6,0 с', ''],
      ['wait', '~5,4 с', ''],
      ['wait', '~0,6 с', '']
    ]);
    expect(v.now).toEqual({
      title: 'create',
      sub: 'Создание модов · этап 4 из 7',
      count: '40',
      countSub: 'из 120',
      icon: null,
      letter: 'C',
      hue: nameHue('create'),
      mode: ''
    });
    expect(v.mem).toMatchObject({ label: '2,0/4,0 ГБ', max: 4 * GiB, warn: false });
    expect(v.cpu.label).toBe('67%');
  });

  it('activity without a bar counts the stage percent', () => {
    const st = feed([snap('jvm', 0), snap('discovery', 3000), snap('discovery', 6000, { message: 'Scanning jar files' })], x);
    expect(buildView(st, x, opts).now).toMatchObject({
      title: 'Scanning jar files',
      sub: 'Поиск модов · этап 2 из 7',
      count: '50%',
      countSub: 'этапа',
      icon: 'search'
    });
    const plain = feed([snap('jvm', 0), snap('discovery', 3000), snap('discovery', 6000)], x);
    expect(buildView(plain, x, opts).now).toMatchObject({ title: 'Поиск модов', sub: 'этап 2 из 7', letter: '', hue: 0 });
    const sameLabel = feed([snap('discovery', 3000, { bar: { label: 'поиск модов', current: 1, total: 2 } })], x);
    expect(buildView(sameLabel, x, opts).now.sub).toBe('Поиск модов · этап 2 из 7');
    const otherLabel = feed([snap('mods', 3000, { bar: { label: ' mod setup', current: 1, total: 2 } })], x);
    expect(buildView(otherLabel, x, opts).now.sub).toBe('Создание модов · настройка модов');
  });

  it('ready, with and without auto-join', () => {
    const st = feed([snap('jvm', 0), snap('menu', 45_000), snap('menu', 47_000, { ready: true })], x);
    const v = buildView(st, x, opts);
    expect(v).toMatchObject({
      phase: 'done',
      head: 'Готово',
      rest: 'за 47 с',
      line: 'сразу заходим на Альфа',
      prev: null,
      note: null,
      stagesHead: '7 из 7',
      percent: 100
    });
    expect(v.stages.every((r) => r.status === 'done')).toBe(true);
    expect(v.stages[6]?.time).toBe('2,0 с');
    expect(buildView(st, x, { ...opts, autoJoin: false }).line).toBe('автовход выключен — открываем меню');
  });

  it('failed with and without a culprit', () => {
    const st = finishFailed(feed([snap('jvm', 0), snap('mods', 20_000, { xmxBytes: 100, heapUsedBytes: 95 })], x), 'код выхода 1');
    const v = buildView(st, x, opts);
    expect(v).toMatchObject({ phase: 'error', head: 'Ошибка', rest: `загрузка остановилась на ${v.percent} %`, line: 'Создание модов · этап 4 из 7' });
    expect(v.now).toMatchObject({ title: 'Загрузка остановилась', sub: 'Создание модов · код выхода 1', icon: 'cube', mode: 'err', count: '' });
    expect(v.note).toEqual({
      kind: 'error',
      text: 'Игра закрылась, не дойдя до меню. Причина и что делать — в отчёте о вылете.',
      culprit: null,
      fixAction: false
    });
    expect(v.stages[3]).toMatchObject({ status: 'now', error: true, timeOf: '' });

    const withMod = setCulprit(st, { mod: 'create', modId: 'create', errorKind: 'java.lang.NullPointerException' });
    const w = buildView(withMod, x, opts);
    expect(w.now).toMatchObject({ title: 'create упал при создании', sub: 'Создание модов · java.lang.NullPointerException', icon: null, letter: 'C' });
    expect(w.note).toMatchObject({
      kind: 'error',
      fixAction: true,
      text: 'create упал при создании (java.lang.NullPointerException). Обычно так бывает, когда файл мода повреждён или не той версии — лаунчер сверит сборку и докачает отличающееся.'
    });
    const missing = buildView(setCulprit(st, { mod: 'jei', modId: 'jei', errorKind: 'не хватает зависимости kotlin' }), x, opts);
    expect(missing.now.title).toBe('jei: не хватает зависимости kotlin');
    const unread = buildView(setCulprit(st, { mod: '[broken].jar', modId: null, errorKind: 'ZipException' }), x, opts);
    expect(unread.now).toMatchObject({ title: '[broken].jar не читается', letter: 'B' });
    expect(buildView(setCulprit(st, { mod: '—', modId: null, errorKind: 'x' }), x, opts).now.letter).toBe('?');
  });

  it('low memory note; memory label without a cap', () => {
    const st = feed([snap('mods', 1000, { heapUsedBytes: 95, heapMaxBytes: 100 })]);
    expect(buildView(st, null, opts).note).toEqual({ kind: 'memory', title: 'Память почти кончилась' });
    const rss = buildView(feed([snap('mods', 1000, { rssBytes: 1.25 * GiB }), snap('mods', 1500, { rssBytes: 0.5 * GiB })]), null, opts);
    expect(rss.mem).toMatchObject({ label: '0,5 ГБ', max: 1.25 * GiB });
    const empty = buildView(initialState(), null, opts);
    expect(empty.mem).toMatchObject({ label: '0,0 ГБ', max: 1 });
    expect(empty.cpu.label).toBe('0%');
    expect(empty.elapsed).toBe('0:00');
  });
});

describe('journal lines', () => {
  const entry = (id: number, level: string, msg: string): LogEntry => ({
    id,
    ts: '12:01:02.345',
    level: level as LogEntry['level'],
    src: 'main',
    msg,
    stream: 'stdout'
  });
  const log = [
    entry(1, 'info', 'a'),
    entry(2, 'warn', 'b'),
    entry(3, 'err', 'c'),
    entry(4, 'verb', 'd'),
    entry(5, 'odd', 'e'),
    entry(6, 'info', '[cv-load] {"stage":"mods"}')
  ];

  it('newest n without load-protocol lines, oldest first', () => {
    expect(journalLines(log, 1)).toEqual([{ id: 5, time: '12:01:02', level: 'INFO', cls: 'info', src: 'main', msg: 'e' }]);
    expect(journalLines(log, 30).map((l) => `${l.level}/${l.cls}`)).toEqual(['INFO/info', 'WARN/warn', 'ERROR/error', 'DEBUG/debug', 'INFO/info']);
    expect(journalLines([], 5)).toEqual([]);
  });
});
