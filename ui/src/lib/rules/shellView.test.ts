import { describe, expect, it } from 'vitest';
import { barView, gateInScreen, gateShown, gateView, splashView } from './shellView';
import { INITIAL_UPDATE_STATE, type UpdateState } from './updateRules';

const base: UpdateState = { ...INITIAL_UPDATE_STATE, available: { version: '0.6.0', current: '0.5.17', notes: null } };

describe('window bar', () => {
  it.each([
    ['/2fa', '2FA', 'warm'],
    ['/2fa/extra', '2FA', 'warm'],
    ['/', 'Launcher', 'warm'],
    ['/catalog', 'Каталог', 'warm'],
    ['/card/alpha/settings', 'Настройки сборки', 'warm'],
    ['/card/alpha', 'Сборка', 'warm'],
    ['/download/alpha', 'Загрузка', 'warn'],
    ['/debug', 'Debug', 'warn'],
    ['/error/no-connection', 'Нет соединения', 'err'],
    ['/error/banned', 'Аккаунт заблокирован', 'err'],
    ['/error/crashed', 'Crash report', 'err'],
    ['/profile', 'Профиль', 'warm'],
    ['/settings', 'Настройки', 'warm'],
    ['/uninstall', 'Удаление', 'err'],
    ['/dev/l31', 'Launcher', 'warm'],
    ['/nowhere', 'Launcher', 'warm']
  ])('%s → %s, %s', (path, title, status) => {
    expect(barView(path, false)).toEqual({ title, status });
  });

  it('shows Launcher and warm while booting', () => {
    expect(barView('/download/x', true)).toEqual({ title: 'Launcher', status: 'warm' });
  });
});

describe('splash', () => {
  it('checks the session when no install runs', () => {
    expect(splashView(base)).toEqual({ installing: false, percent: null, note: 'Проверяем сессию…', line: null });
  });

  it.each([
    [null, null, 'Обновляем лаунчер до 0.6.0 '],
    [{ downloaded: 1, total: 3 }, 33, 'Обновляем лаунчер до 0.6.0 · 33%']
  ])('an install with progress %j', (progress, percent, note) => {
    expect(splashView({ ...base, installing: true, progress })).toEqual({
      installing: true,
      percent,
      note,
      line: 'Перезапустится сам — не закрывайте окно'
    });
  });
});

describe('update gate', () => {
  it.each([
    ['/', false, false],
    ['/uninstall', false, false],
    ['/debug', false, false],
    ['/catalog', true, true],
    ['/card/a', true, true],
    ['/card/a/settings', true, true],
    ['/download/a', true, true],
    ['/settings', true, true],
    ['/profile', true, true],
    ['/settingsx', true, false],
    ['/2fa', true, false],
    ['/error/no-connection', true, false]
  ])('on %s shown: %s, in the screen: %s', (path, shown, inScreen) => {
    expect(gateShown(true, path)).toBe(shown);
    expect(gateShown(false, path)).toBe(false);
    expect(gateInScreen(path)).toBe(inScreen);
  });

  it.each([
    ['installing, percent unknown', { installing: true }, false, 'Доступно обновление 0.6.0', 'Ставим… — лаунчер перезапустится сам', 'Устанавливаем…', true],
    [
      'installing at 40 %',
      { installing: true, progress: { downloaded: 2, total: 5 } },
      false,
      'Доступно обновление 0.6.0',
      'Ставим · 40% — лаунчер перезапустится сам',
      'Устанавливаем…',
      true
    ],
    [
      'a game runs',
      {},
      true,
      'Доступно обновление 0.6.0',
      'Закройте игру, и лаунчер обновится. Новые запуски пока недоступны.',
      'Обновить и перезапустить',
      true
    ],
    [
      'downloading',
      { downloading: true },
      false,
      'Доступно обновление 0.6.0',
      'Качаем в фоне… — ставить будем только по нажатию.',
      'Обновить и перезапустить',
      false
    ],
    [
      'downloading at 10 %',
      { downloading: true, progress: { downloaded: 1, total: 10 } },
      false,
      'Доступно обновление 0.6.0',
      'Качаем в фоне · 10% — ставить будем только по нажатию.',
      'Обновить и перезапустить',
      false
    ],
    [
      'staged',
      { staged: '0.6.0' },
      false,
      'Обновление скачано 0.6.0',
      'Осталось нажать: установка займёт секунду, файлы уже на диске. Иначе поставим сами при следующем запуске лаунчера.',
      'Установить и перезапустить',
      false
    ],
    [
      'an older version staged',
      { staged: '0.5.99' },
      false,
      'Доступно обновление 0.6.0',
      'Запуск новых сборок недоступен, пока лаунчер не обновлён.',
      'Обновить и перезапустить',
      false
    ]
  ])('%s', (_, change, gameActive, headline, text, button, disabled) => {
    const view = gateView({ ...base, ...change }, true, '/catalog', gameActive);
    expect(view).toEqual({ shown: true, inScreen: true, headline, text, error: null, button, disabled });
  });

  it('carries the update error', () => {
    expect(gateView({ ...base, installFailed: true, error: 'откат' }, true, '/catalog', false).error).toBe('откат');
  });
});
