import { describe, expect, it } from 'vitest';
import {
  chooseJava,
  diskSizeText,
  javaFits,
  javaOptions,
  loadRecord,
  meter,
  mismatchText,
  nextVersion,
  requirementText,
  selectedJavaKey,
  sidePlay,
  versionDisplay
} from './serverSettingsRules';
import type { AvailableBuild, JavaRuntime } from '../native/types';

const build = (versionLabel: string, status = 'PUBLISHED'): AvailableBuild => ({
  buildId: versionLabel,
  versionLabel,
  status,
  totalSizeBytes: 0,
  fileCount: 0
});

describe('the per-build record', () => {
  it('without a record gives the defaults and writes nothing', () => {
    expect(loadRecord(null, 6)).toEqual({
      record: { ramGb: 6, fullscreen: false, autoJoin: false, java: 'bundled', javaPath: null, buildVersion: null },
      migrated: false
    });
  });
  it('an older record without fullscreenChoiceMade is migrated, keeping unknown members', () => {
    const { record, migrated } = loadRecord('{"ramGb":8,"fullscreen":true,"extra":1}', 4);
    expect(migrated).toBe(true);
    expect(record).toMatchObject({ ramGb: 8, fullscreen: false, fullscreenChoiceMade: true, extra: 1 });
  });
  it('a current record is taken as it is', () => {
    expect(loadRecord('{"fullscreen":true,"fullscreenChoiceMade":true}', 4)).toMatchObject({ record: { fullscreen: true }, migrated: false });
  });
  it.each(['{nope', '[1]', '42'])('%s gives the defaults', (raw) => expect(loadRecord(raw, 4).record.ramGb).toBe(4));
});

describe('build version', () => {
  const labels = ['1.2', '1.3-test'];
  it('cycles through the labels and back to no pin', () => {
    const seen = [null as string | null];
    for (let i = 0; i < 3; i++) seen.push(nextVersion(seen[seen.length - 1] ?? null, labels));
    expect(seen).toEqual([null, '1.2', '1.3-test', null]);
  });
  it('a pin no longer offered is cleared; without labels nothing happens', () => {
    expect(nextVersion('0.9', labels)).toBeNull();
    expect(nextVersion(null, [])).toBeNull();
  });
  it.each([
    [null, [build('1.2')], 'Как решит сервер', 'СЕЙЧАС 1.2'],
    [null, [], 'Как решит сервер', 'АВТО'],
    ['1.2', [build('1.2')], '1.2', 'КАК У ИГРОКА'],
    ['1.3', [build('1.3', 'TESTING')], '1.3', 'ТЕСТ'],
    ['0.9', [build('1.2')], '0.9', 'БОЛЬШЕ НЕ ПУБЛИКУЕТСЯ']
  ])('display of %s', (pin, builds, main, second) => expect(versionDisplay({ availableBuilds: builds }, pin)).toEqual({ main, second }));
});

describe('Java requirement', () => {
  it.each([
    [8, 17, false],
    [8, 8, true],
    [17, 21, true],
    [17, 11, false],
    [null, 5, true],
    [0, 5, true]
  ])('requirement %s and Java %d fits: %s', (r, m, ok) => expect(javaFits(r, m)).toBe(ok));
  it('texts', () => {
    expect(requirementText(8)).toBe('ровно 8');
    expect(requirementText(17)).toBe('17+');
    expect(mismatchText(8, 17)).toBe('Эта Java — версия 17, а сборке нужна ровно 8: на более новой Java эта версия Minecraft не стартует.');
    expect(mismatchText(17, 11)).toBe('Эта Java — версия 11, а сборке нужна 17 или новее.');
  });

  const j17: JavaRuntime = { path: '/usr/lib/jvm/17/bin/java', major: 17, version: '17.0.9', vendor: 'Debian', source: 'PATH' };
  const j8: JavaRuntime = { path: '/opt/j8/bin/java', major: 8, version: '1.8.0', vendor: '', source: 'JAVA_HOME' };

  it('requirement 8 disables Java 17 with "нужна ровно 8"', () => {
    const opts = javaOptions(8, [j17, j8], [], 'bundled', null);
    expect(opts.map((o) => [o.key, o.name, o.tag, o.disabled])).toEqual([
      ['bundled', 'Из лаунчера', 'рекомендуется', false],
      ['auto', 'Системная — любая подходящая', null, false],
      [j17.path, 'Java 17 · 17.0.9 · Debian', 'нужна ровно 8', true],
      [j8.path, 'Java 8 · 1.8.0', 'JAVA_HOME', false]
    ]);
  });
  it('a typed path not among the runtimes is listed as checking, then not found', () => {
    expect(javaOptions(null, null, [], 'system', '/x/java').at(-1)).toMatchObject({ name: 'Указанная вручную', tag: 'проверяем' });
    expect(javaOptions(null, [], [], 'system', '/x/java').at(-1)).toMatchObject({ tag: 'не найдена', tone: 'err' });
    expect(javaOptions(null, [j17], [], 'system', j17.path.toUpperCase()).length).toBe(3);
  });
  it('selection and choice', () => {
    expect([selectedJavaKey('bundled', '/x'), selectedJavaKey('system', null), selectedJavaKey('system', '/x')]).toEqual(['bundled', 'auto', '/x']);
    const opts = javaOptions(17, [j17], [], 'bundled', null);
    expect(opts.map((o) => chooseJava(o))).toEqual([
      { java: 'bundled', javaPath: null },
      { java: 'system', javaPath: null },
      { java: 'system', javaPath: j17.path }
    ]);
    expect(chooseJava(javaOptions(8, [j17], [], 'bundled', null)[2] as never)).toBeNull();
  });
});

describe('disk and side card', () => {
  it.each([
    [0, '0 МБ'],
    [-1, '0 МБ'],
    [52_428_800, '50 МБ'],
    [1_073_741_824, '1.00 ГБ'],
    [3_500_000_000, '3.26 ГБ']
  ])('%d bytes', (b, t) => expect(diskSizeText(b)).toBe(t));
  it('meters', () => {
    expect([meter(5, 10), meter(15, 10), meter(5, 0), meter(19.5, 20)]).toEqual([50, 100, 0, 98]);
  });
  it.each([
    [{ slug: 'alpha' }, true, 'В игре', 'here'],
    [{ slug: 'beta' }, true, 'Запущена beta ', 'other'],
    [null, false, 'Сборка готовится', 'notBuilt'],
    [null, true, 'Играть', 'play']
  ])('side play %#', (run, hasBuild, label, kind) => expect(sidePlay({ id: 'alpha', hasBuild }, run)).toMatchObject({ label, kind }));
});
