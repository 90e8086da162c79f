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

class Presence {
  /** The activity Discord last confirmed, or null. */
  #shownActivity: Activity | null = null;
  #state: PresenceState = { kind: 'browsing', screen: 'Выбирает сборку' };
  #hidden = false;
  #lastCall = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;

  #synchronise(): void {
    const wanted = this.#hidden && this.#state.kind !== 'playing' ? null : activityOf(this.#state);
    const shown = this.#shownActivity;
    if (wanted === null) {
      if (shown === null) return;
      this.#shownActivity = null;
      discordClearActivity().catch(() => {});
      return;
    }
    if (shown && shown.details === wanted.details && shown.state === wanted.state) return;
    const wait = PACE_MS - (Date.now() - this.#lastCall);
    if (wait > 0) {
      if (this.#timer === null) {
        this.#timer = setTimeout(() => {
          this.#timer = null;
          this.#synchronise();
        }, wait);
      }
      return;
    }
    this.#lastCall = Date.now();
    discordSetActivity(wanted.details, wanted.state).then(
      (set) => (this.#shownActivity = set === true ? wanted : null),
      () => (this.#shownActivity = null)
    );
  }

  set(next: PresenceState): void {
    this.#state = next;
    this.#synchronise();
  }

  setHidden(flag: boolean): void {
    if (flag === this.#hidden) return;
    this.#hidden = flag;
    this.#synchronise();
  }
}

export const presence = new Presence();
