// What the root layout shows around the screens: the window bar's title and
// status, the start-up splash and the update gate bar.

import { updatePercent, type UpdateState } from './updateRules';

export type BarStatus = 'warm' | 'warn' | 'err';

export interface BarView {
  title: string;
  status: BarStatus;
}

const BAR_ROWS: [(path: string) => boolean, string, BarStatus][] = [
  [(p) => p.startsWith('/2fa'), '2FA', 'warm'],
  [(p) => p === '/', 'Launcher', 'warm'],
  [(p) => p.startsWith('/catalog'), 'Каталог', 'warm'],
  [(p) => p.startsWith('/card') && p.includes('/settings'), 'Настройки сборки', 'warm'],
  [(p) => p.startsWith('/card'), 'Сборка', 'warm'],
  [(p) => p.startsWith('/download'), 'Загрузка', 'warn'],
  [(p) => p.startsWith('/debug'), 'Debug', 'warn'],
  [(p) => p.startsWith('/error/no-connection'), 'Нет соединения', 'err'],
  [(p) => p.startsWith('/error/banned'), 'Аккаунт заблокирован', 'err'],
  [(p) => p.startsWith('/error/crashed'), 'Crash report', 'err'],
  [(p) => p.startsWith('/profile'), 'Профиль', 'warm'],
  [(p) => p.startsWith('/settings'), 'Настройки', 'warm'],
  [(p) => p.startsWith('/uninstall'), 'Удаление', 'err']
];

export function barView(path: string, booting: boolean): BarView {
  if (booting) return { title: 'Launcher', status: 'warm' };
  for (const [test, title, status] of BAR_ROWS) if (test(path)) return { title, status };
  return { title: 'Launcher', status: 'warm' };
}

export interface SplashView {
  installing: boolean;
  /** Width of the determinate bar in percent, or null for the indeterminate bar. */
  percent: number | null;
  note: string;
  line: string | null;
}

export function splashView(s: UpdateState): SplashView {
  if (!s.installing) return { installing: false, percent: null, note: 'Проверяем сессию…', line: null };
  const percent = updatePercent(s.progress);
  const version = s.available?.version ?? '';
  return {
    installing: true,
    percent,
    note: `Обновляем лаунчер до ${version} ${percent === null ? '' : `· ${percent}%`}`,
    line: 'Перезапустится сам — не закрывайте окно'
  };
}

export interface GateView {
  shown: boolean;
  /** The screen lays the gate into its own header, so the bar above it stays away. */
  inScreen: boolean;
  headline: string;
  text: string;
  error: string | null;
  button: string;
  disabled: boolean;
}

export function gateShown(blocks: boolean, path: string): boolean {
  return blocks && path !== '/' && !path.startsWith('/uninstall') && !path.startsWith('/debug');
}

/**
 * The screens keep a place for the gate: the check answers after they have drawn, and a bar pushed
 * in above them would move every control under the pointer. The catalog keeps it in its header,
 * the screens with the top bar (the card, its settings, the launch, the launcher settings, the
 * profile) in that bar's free middle.
 */
const GATE_PLACES = ['/catalog', '/card/', '/download/', '/settings', '/profile'];

export function gateInScreen(path: string): boolean {
  return GATE_PLACES.some((p) => path === p || path.startsWith(p.endsWith('/') ? p : `${p}/`));
}

export function gateView(s: UpdateState, blocks: boolean, path: string, gameActive: boolean): GateView {
  const staged = s.available !== null && s.staged === s.available.version;
  const version = s.available?.version ?? s.requiredMinimum ?? '';
  const headline = `${staged ? 'Обновление скачано' : 'Доступно обновление'}${version ? ` ${version}` : ''}`;
  const percent = updatePercent(s.progress);
  const progress = percent === null ? '…' : ` · ${percent}%`;
  let text: string;
  if (s.installing) text = `Ставим${progress} — лаунчер перезапустится сам`;
  else if (gameActive) text = 'Закройте игру, и лаунчер обновится. Новые запуски пока недоступны.';
  else if (s.downloading) text = `Качаем в фоне${progress} — ставить будем только по нажатию.`;
  else if (staged) text = 'Осталось нажать: установка займёт секунду, файлы уже на диске. Иначе поставим сами при следующем запуске лаунчера.';
  else text = 'Запуск новых сборок недоступен, пока лаунчер не обновлён.';
  return {
    shown: gateShown(blocks, path),
    inScreen: gateInScreen(path),
    headline,
    text,
    error: s.error,
    button: s.installing ? 'Устанавливаем…' : staged ? 'Установить и перезапустить' : 'Обновить и перезапустить',
    disabled: s.installing || gameActive
  };
}
