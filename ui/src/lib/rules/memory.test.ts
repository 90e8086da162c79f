import { describe, expect, it } from 'vitest';
import {
  clampRamMb,
  comfortableMaxMb,
  formatRamGb,
  heapCeilingMb,
  launchRamMb,
  pickerModel,
  recommendedRamGb,
  ramPresets,
  ramTicksGb,
  ramWarnings,
  systemReserveMb
} from './memory';

const B16 = { totalMb: 16384, maxHeapMb: 12288 };

describe('systemReserveMb', () => {
  it.each([
    [0, 3584],
    [8192, 3584],
    [10000, 4000],
    [16384, 6144],
    [65536, 6144]
  ])('%d → %d', (total, reserve) => expect(systemReserveMb(total)).toBe(reserve));
});

describe('heapCeilingMb', () => {
  it.each([
    ['no budget', null, 32768],
    ['unknown total', { totalMb: 0, maxHeapMb: 8192 }, 32768],
    ['max heap below the floor', { totalMb: 4096, maxHeapMb: 900 }, 32768],
    ['rounded down to the grid', { totalMb: 8192, maxHeapMb: 5000 }, 4864],
    ['16 GB machine', B16, 12288]
  ])('%s', (_, budget, ceiling) => expect(heapCeilingMb(budget)).toBe(ceiling));
});

describe('clampRamMb', () => {
  it.each([
    [1000, null, 1024],
    [6100, null, 6144],
    [40000, null, 32768],
    [Number.NaN, null, 1024],
    [undefined, null, 1024],
    [16384, B16, 12288],
    [-5, B16, 1024]
  ])('%s with %j → %d', (req, budget, out) => expect(clampRamMb(req, budget)).toBe(out));
});

describe('formatRamGb', () => {
  it.each([
    [4096, '4 ГБ'],
    [1536, '1,5 ГБ'],
    [5888, '5,75 ГБ'],
    [1280, '1,25 ГБ'],
    [1000, '0,98 ГБ'],
    [0, '0 ГБ']
  ])('%d → %s', (mb, text) => expect(formatRamGb(mb)).toBe(text));
});

describe('comfortableMaxMb', () => {
  it('is the total less the reserve, or none without a budget', () => {
    expect(comfortableMaxMb(B16)).toBe(10240);
    expect(comfortableMaxMb(null)).toBeNull();
    expect(comfortableMaxMb({ totalMb: 0, maxHeapMb: 0 })).toBeNull();
  });
});

describe('ramTicksGb', () => {
  it.each([
    [16384, [4, 8, 12, 16]],
    [65536, [16, 32, 48, 64]],
    [4096, [1, 2, 3, 4]],
    [8192, [2, 4, 6, 8]],
    [300, [1]],
    [1024 * 600, [128, 256, 384, 512]]
  ])('%d → %j', (scale, marks) => expect(ramTicksGb(scale)).toEqual(marks));
});

describe('launchRamMb', () => {
  it.each([
    ['no stored choice, minimum above the recommendation', undefined, 5.75, 8192, 8192],
    ['a stored 0.5 GB and no minimum', 0.5, 4, null, 1024],
    ['stored choice wins', 6, 4, null, 6144],
    ['stored zero falls back to the recommendation', 0, 4, null, 4096],
    ['text is not a choice', '8', 4, null, 4096],
    ['not capped by any budget', 48, 4, null, 49152],
    ['nothing known', undefined, undefined, undefined, 1024]
  ])('%s', (_, ramGb, recGb, min, out) => expect(launchRamMb(ramGb, recGb, min)).toBe(out));
});

const kinds = (request: number, budget: Parameters<typeof ramWarnings>[1], rec?: number | null, min?: number | null) =>
  ramWarnings(request, budget, rec, min).map((w) => w.kind);

describe('ramWarnings', () => {
  it.each([
    ['12 GB on a 16 GB machine is tight, not capped', 12288, B16, null, null, ['tight']],
    ['16 GB on the same machine is capped only', 16384, B16, null, null, ['capped']],
    ['max heap below the minimum', 8192, { totalMb: 8192, maxHeapMb: 4096 }, 6144, 6144, ['machine-too-small']],
    ['below the minimum and the recommendation', 1024, null, 8192, 4096, ['raised-to-min', 'below-recommended']],
    ['zero minimum and recommendation count as absent', 1024, null, 0, 0, []],
    ['32 GB without a budget', 32768, null, null, null, ['uncompressed', 'plenty']],
    ['20 GB is plenty', 20480, null, null, null, ['plenty']],
    ['20 GB when the build asks for 24 is not plenty', 20480, null, 24576, null, ['below-recommended']],
    ['comfortable choice', 4096, { totalMb: 32768, maxHeapMb: 24576 }, 4096, 2048, []]
  ])('%s', (_, request, budget, rec, min, expected) => expect(kinds(request, budget, rec, min)).toEqual(expected));

  it('writes every amount in the texts with formatRamGb', () => {
    const [capped] = ramWarnings(16384, B16);
    expect(capped?.title).toBe('Запуск возьмёт 12 ГБ');
    expect(capped?.text).toBe(
      'Выставлено 16 ГБ, но больше 12 ГБ компьютер игре не отдаст: остальное нужно Windows и самой Java. Иначе вылетит не только игра — начнёт зависать весь компьютер. Windows при этом останется впритык — перед игрой закрой браузер и тяжёлые программы.'
    );
    const [tight] = ramWarnings(12288, B16);
    expect(tight?.text.startsWith('Windows, браузеру и самой Java останется 4 ГБ, а Java')).toBe(true);
    const [small] = ramWarnings(8192, { totalMb: 8192, maxHeapMb: 4096 }, null, 6144);
    expect(small?.text).toBe(
      'Сборке нужно минимум 6 ГБ, а компьютер может отдать ей только 4 ГБ. Игра, скорее всего, будет вылетать — перед запуском закрой браузер и другие тяжёлые программы.'
    );
    const raised = ramWarnings(1024, null, null, 1536)[0];
    expect(raised).toMatchObject({ level: 'info', title: 'Запуск поднимет до 1,5 ГБ' });
  });

  it('capped without a tight rest has no appended sentence', () => {
    const [capped] = ramWarnings(40000, { totalMb: 65536, maxHeapMb: 16384 });
    expect(capped?.kind).toBe('capped');
    expect(capped?.text.endsWith('начнёт зависать весь компьютер.')).toBe(true);
  });
});

describe('ramPresets', () => {
  it.each([
    ['a recommendation of 8 GB hides the duplicate', null, 8192, [8192, 4096, 12288, 16384]],
    ['recommendation on the grid first', null, 6000, [5888, 4096, 8192, 12288]],
    ['presets above the ceiling are dropped', { totalMb: 8192, maxHeapMb: 6144 }, null, [4096]],
    ['a recommendation above the ceiling is dropped', { totalMb: 8192, maxHeapMb: 6144 }, 8192, [4096]]
  ])('%s', (_, budget, rec, mbs) => expect(ramPresets(budget, rec).map((p) => p.mb)).toEqual(mbs));

  it('labels the build’s own amount', () => {
    expect(ramPresets(null, 8192)[0]).toEqual({ mb: 8192, label: 'советует сборка' });
  });
});

describe('pickerModel', () => {
  it('on a 16 GB machine marks the tight zone from the comfortable maximum', () => {
    const m = pickerModel(B16, 8192, null, 11);
    expect(m).toMatchObject({ scale: 16384, ceiling: 12288, eff: 11264, tightStart: 10240, overComfortable: true, reserved: 4096 });
    expect(m.marks).toEqual([4, 8, 12, 16]);
  });

  it('without a budget uses 32 GB as the scale and has no tight zone', () => {
    const m = pickerModel(null, null, null, 4);
    expect(m).toMatchObject({ scale: 32768, ceiling: 32768, eff: 4096, tightStart: null, overComfortable: false, reserved: 0 });
  });
});

describe('memory recommendation', () => {
  it.each([
    [{ recommendedRamMb: 6144 }, 6],
    [{ recommendedRamMb: 6000 }, 5.75],
    [{ recommendedRamMb: 8192 }, 8],
    [{ recommendedRamMb: 1024 }, 1],
    [{ recommendedRamMb: 1000, modsCount: 60 }, 8],
    [{ modsCount: 201 }, 16],
    [{ modsCount: 200 }, 8],
    [{ modsCount: 50 }, 4],
    [{}, 4],
    [null, 4]
  ])('%j → %s', (profile, gb) => {
    expect(recommendedRamGb(profile)).toBe(gb);
  });
});
