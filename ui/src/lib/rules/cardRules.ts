// Pure rules of the server card: the Play button matrix, the description as
// plain paragraphs, the size and the opening date.

import type { Run } from './gameRunRules';
import type { ServerProfile } from '../native/types';

export type PlayIcon = 'dot' | 'clock' | 'upload' | 'play';

export interface PlayButton {
  icon: PlayIcon;
  label: string;
  tooltip: string;
  disabled: boolean;
  ok: boolean;
  /** What a press does. */
  action: 'log' | 'none' | 'download';
}

export function playButton(profile: Pick<ServerProfile, 'id' | 'hasBuild'>, run: Pick<Run, 'slug'> | null, updateBlocks: boolean): PlayButton {
  const runningHere = run !== null && run.slug === profile.id;
  const runningOther = run !== null && !runningHere;
  const notBuilt = profile.hasBuild === false;
  const anyRun = runningHere || runningOther;
  const disabled = (notBuilt || updateBlocks) && !anyRun;
  const action = anyRun ? 'log' : notBuilt || updateBlocks ? 'none' : 'download';
  if (runningHere) return { icon: 'dot', label: 'В игре · Открыть лог', tooltip: 'Открыть лог запущенного клиента', disabled, ok: true, action };
  if (runningOther) return { icon: 'clock', label: ` Запущена ${run?.slug ?? ''}`, tooltip: `Уже запущена: ${run?.slug ?? ''}`, disabled, ok: false, action };
  if (updateBlocks)
    return { icon: 'upload', label: 'Нужно обновить лаунчер', tooltip: 'Сначала обновите лаунчер — кнопка обновления вверху', disabled, ok: false, action };
  if (notBuilt) return { icon: 'clock', label: 'Сборка готовится', tooltip: 'Клиент сборки ещё готовится — загляните позже', disabled, ok: false, action };
  return { icon: 'play', label: 'Играть', tooltip: 'Запустить клиент', disabled, ok: false, action };
}

/** The description as plain-text paragraphs: line-break tags split, every other tag dropped. */
export function descriptionParagraphs(description: string | null | undefined): string[] {
  if (!description) return [];
  const text = description
    .replace(/<\s*br\s*\/?\s*>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>');
  return text
    .split('\n')
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

const GIB = 1_073_741_824;
const MIB = 1_048_576;

export function cardSizeText(bytes: number | null | undefined): string | null {
  if (typeof bytes !== 'number' || !(bytes > 0)) return null;
  if (bytes < GIB) return `${Math.round(bytes / MIB)} МБ`;
  return `${(bytes / GIB).toFixed(2)} ГБ`;
}

export function openingDate(openDate: string | null | undefined): string | null {
  if (!openDate) return null;
  const t = Date.parse(openDate);
  if (Number.isNaN(t)) return null;
  return new Date(t).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
}

export function cardStatus(p: Pick<ServerProfile, 'updating' | 'tps' | 'onlineNow'>): string {
  if (p.updating === true) return 'Обновление';
  if (p.tps !== null && p.tps !== undefined) return (p.onlineNow ?? 0) > 0 ? `${p.onlineNow} онлайн` : 'онлайн · свободно';
  return 'офлайн';
}
