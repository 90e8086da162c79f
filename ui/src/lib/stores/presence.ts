// What Discord shows about the player, sent at most once per 15 s.

import { discordClearActivity, discordSetActivity } from '../native/commands';

const PACE_MS = 15_000;

export type PresenceState =
  | { kind: 'browsing'; screen: string }
  | { kind: 'installing'; title: string; percent: number | null }
  | { kind: 'playing'; title: string; server: string | null }
  | { kind: 'updating'; version: string };

export interface Activity {
  details: string;
  state: string;
}

/** The activity Discord last confirmed, or null. */
let shownActivity: Activity | null = null;

let state: PresenceState = { kind: 'browsing', screen: 'Выбирает сборку' };
let hidden = false;
let lastCall = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

export function screenText(path: string): string {
  if (path.startsWith('/catalog')) return 'Выбирает сборку';
  if (path.startsWith('/settings')) return 'В настройках';
  if (path.startsWith('/profile')) return 'В профиле';
  if (path.startsWith('/debug')) return 'Смотрит лог';
  if (path.startsWith('/uninstall')) return 'Удаляет лаунчер';
  if (path === '/' || path.startsWith('/2fa')) return 'Входит в аккаунт';
  return 'В лаунчере';
}

export function activityOf(s: PresenceState): Activity {
  switch (s.kind) {
    case 'browsing':
      return { details: 'В лаунчере', state: s.screen };
    case 'installing':
      return { details: s.title, state: s.percent === null ? 'Устанавливает' : `Устанавливает · ${s.percent}%` };
    case 'playing':
      return { details: s.title, state: s.server ? `На сервере ${s.server}` : 'В игре' };
    case 'updating':
      return { details: 'Обновляет лаунчер', state: `Версия ${s.version}` };
  }
}

function synchronise(): void {
  const wanted = hidden && state.kind !== 'playing' ? null : activityOf(state);
  const shown = shownActivity;
  if (wanted === null) {
    if (shown === null) return;
    shownActivity = null;
    discordClearActivity().catch(() => {});
    return;
  }
  if (shown && shown.details === wanted.details && shown.state === wanted.state) return;
  const wait = PACE_MS - (Date.now() - lastCall);
  if (wait > 0) {
    if (timer === null) {
      timer = setTimeout(() => {
        timer = null;
        synchronise();
      }, wait);
    }
    return;
  }
  lastCall = Date.now();
  discordSetActivity(wanted.details, wanted.state).then(
    (set) => (shownActivity = set === true ? wanted : null),
    () => (shownActivity = null)
  );
}

export function setPresence(next: PresenceState): void {
  state = next;
  synchronise();
}

export function setPresenceHidden(flag: boolean): void {
  if (flag === hidden) return;
  hidden = flag;
  synchronise();
}
