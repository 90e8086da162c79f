import { describe, expect, it } from 'vitest';
import {
  appendLog,
  buildOptions,
  commentToSend,
  dotState,
  formatAge,
  formatDate,
  formatSize,
  keptBytes,
  logLine,
  readScan,
  remainingText,
  runKeys,
  selectedBytes,
  shortenPath,
  stepIndicator,
  uninstallLogPath,
  type ScanItem
} from './uninstallRules';

const item = (key: string, sizeBytes: number, paths: string[] = [], exists = true): ScanItem => ({ key, sizeBytes, paths, exists });

const scan = (urlExists = false) =>
  readScan({
    version: '0.5.17',
    installRoot: '/opt/corvesta',
    installedAtMs: null,
    buildsCount: 2,
    items: [
      item('launcher', 100, ['/opt/corvesta']),
      item('cache', 2000, ['C:\\Users\\Steve\\AppData\\Local\\Corvesta\\cache']),
      item('instances', 300, ['/d/instances']),
      item('auth', 4, ['/c/client_token']),
      item('urlhandler', 0, ['HKCU\\Software\\Classes\\corvesta'], urlExists),
      item('logs', 50, [], false),
      item('strange', 9, ['/x'])
    ]
  });

describe('uninstaller rules', () => {
  it('formats sizes', () => {
    const cases: [number, string][] = [
      [0, '—'],
      [-5, '—'],
      [Number.NaN, '—'],
      [1, '1 КБ'],
      [1536, '2 КБ'],
      [1_048_575, '1 МБ'],
      [5 * 1024 * 1024, '5 МБ'],
      [1_073_741_823, '1,0 ГБ'],
      [1_610_612_736, '1,5 ГБ']
    ];
    for (const [bytes, text] of cases) expect(formatSize(bytes), String(bytes)).toBe(text);
  });

  it('formats dates and ages', () => {
    const now = new Date(2026, 5, 15, 12).getTime();
    const day = 86_400_000;
    expect(formatDate(new Date(2025, 4, 3).getTime())).toBe('3 мая 2025');
    expect(formatDate(0)).toBe('—');
    expect(formatDate(null)).toBe('—');
    const ages: [number | null, string][] = [
      [now - 3 * 3_600_000, '1 дн'],
      [now - 10 * day, '10 дн'],
      [now - 45 * day, '1 мес'],
      [now - 400 * day, '1 г 1 мес'],
      [now - 366 * day, '1 г'],
      [now + day, '—'],
      [null, '—']
    ];
    for (const [start, text] of ages) expect(formatAge(start, now), String(start)).toBe(text);
  });

  it('shortens application-data paths only', () => {
    expect(shortenPath('C:\\Users\\Steve\\AppData\\Local\\Corvesta\\cache')).toBe('%LOCALAPPDATA%\\Corvesta\\cache');
    expect(shortenPath('d:\\users\\x\\appdata\\ROAMING\\a')).toBe('%APPDATA%\\a');
    expect(shortenPath('/home/steve/.local/share/Corvesta/cache')).toBe('/home/steve/.local/share/Corvesta/cache');
  });

  it('builds the options from the scan', () => {
    const opts = buildOptions(scan());
    expect(opts.map((o) => o.key)).toEqual(['launcher', 'cache', 'instances', 'auth', 'logs']);
    expect(opts.filter((o) => o.selected).map((o) => o.key)).toEqual(['launcher', 'logs']);
    expect(opts[0]).toMatchObject({ sub: 'обязательно', required: true });
    expect(opts[1]).toMatchObject({ sub: '%LOCALAPPDATA%\\Corvesta\\cache', warn: true });
    expect(opts[3]).toMatchObject({ keepBadge: true, sub: '/c/client_token' });
    expect(opts[4]).toMatchObject({ sub: '', exists: false });
    expect(buildOptions(scan(true)).map((o) => o.key)).toContain('urlhandler');
    expect(selectedBytes(opts)).toBe(150);
    expect(keptBytes(opts)).toBe(2304);
    expect(runKeys(opts)).toEqual(['launcher', 'logs']);
    expect(runKeys([])).toEqual(['launcher']);
  });

  it('steps, remaining time, comment and log lines', () => {
    expect([1, 2, 3, 4, 5].map((d) => dotState(d, 3))).toEqual(['done', 'done', 'current', '', '']);
    expect([1, 2, 3, 4, 5].map((d) => dotState(d, 6))).toEqual(['done', 'done', 'done', 'current', '']);
    expect(stepIndicator(4)).toBe('Шаг 4 из 5');
    expect(stepIndicator(6)).toBe('Ошибка удаления');
    expect(remainingText(0, 5000, 9, 100)).toBe('считаем…');
    expect(remainingText(0, 5000, 50, 50)).toBe('считаем…');
    expect(remainingText(0, 5000, 10, 100)).toBe('осталось ≈ 45 сек');
    expect(commentToSend('   ')).toBeNull();
    expect(commentToSend('  лаги ')).toBe('лаги');
    expect(logLine({ level: 'warn', msg: '[KEEP] кэш оставлен' })).toEqual({ tag: 'KEEP', cls: 'warn', text: 'кэш оставлен' });
    expect(logLine({ level: 'ok', msg: 'удалён x' })).toEqual({ tag: 'OK', cls: 'ok', text: 'удалён x' });
    let log: { level: string; msg: string }[] = [];
    for (let i = 0; i < 250; i++) log = appendLog(log, { level: 'ok', msg: String(i) });
    expect(log).toHaveLength(200);
    expect(log[0]!.msg).toBe('50');
  });
});

describe('the uninstall log named on the failure screen', () => {
  it('is the path the scan gives, the default temporary folder without one', () => {
    expect(uninstallLogPath(readScan({ logPath: '/run/user/1000/tmp/corvesta-uninstall.log' }))).toBe('/run/user/1000/tmp/corvesta-uninstall.log');
    expect(uninstallLogPath(readScan({}))).toBe('/tmp/corvesta-uninstall.log');
    expect(uninstallLogPath(null)).toBe('/tmp/corvesta-uninstall.log');
  });

  it("the launcher's row says what goes on this system", () => {
    const note = buildOptions(scan()).find((o) => o.key === 'launcher')?.note ?? '';
    expect(note).not.toContain('Программы и компоненты');
  });
});
