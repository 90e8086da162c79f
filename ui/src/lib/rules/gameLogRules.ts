// Pure rules of the game log screen: the text form of the visible lines and
// the counts per level.

import type { LogEntry, LogLevel } from '../stores/mcLog.svelte';

export type LogFilter = 'all' | LogLevel;

export const FILTERS: LogFilter[] = ['all', 'info', 'warn', 'err', 'verb'];

export function visibleLines(lines: readonly LogEntry[], filter: LogFilter): LogEntry[] {
  return filter === 'all' ? [...lines] : lines.filter((l) => l.level === filter);
}

export function levelCounts(lines: readonly LogEntry[]): Record<LogFilter, number> {
  const counts: Record<LogFilter, number> = { all: lines.length, info: 0, warn: 0, err: 0, verb: 0 };
  for (const l of lines) counts[l.level] = (counts[l.level] ?? 0) + 1;
  return counts;
}

export function levelLabel(level: LogLevel): string {
  return level.toUpperCase();
}

/** One line per entry: time, LEVEL padded to 4, [source] and the message. */
export function textForm(lines: readonly LogEntry[]): string {
  return lines.map((l) => `${l.ts} ${l.level.toUpperCase().padEnd(4, ' ')} [${l.src}] ${l.msg}`).join('\n');
}

export function killLabel(killing: boolean, pid: number): string {
  if (killing) return 'Завершаю…';
  if (pid === 0) return 'Нечего убивать';
  return `Завершить PID ${pid}`;
}
