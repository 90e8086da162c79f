// Pure rules of the game log: how one output line is read, the text form of
// the visible lines and the counts per level.

export type LogLevel = 'err' | 'warn' | 'info' | 'verb';

export interface LogEntry {
  id: number;
  ts: string;
  level: LogLevel;
  src: string;
  msg: string;
  stream: string;
}

const LAYOUT_RE = /^\[([^\]]+)\]\s*\[([^/\]]+)\/([A-Z]+)\]\s*\[([^\]]+)\]:?\s*(.*)$/;

/** Level, source and message of one output line. */
export function classifyLine(line: string, stream: string): Pick<LogEntry, 'level' | 'src' | 'msg'> {
  const m = LAYOUT_RE.exec(line);
  if (m) {
    const word = (m[3] ?? '').toUpperCase();
    const level: LogLevel = word === 'ERROR' || word === 'FATAL' ? 'err' : word === 'WARN' ? 'warn' : word === 'DEBUG' || word === 'TRACE' ? 'verb' : 'info';
    return { level, src: m[4] ?? '', msg: m[5] ?? '' };
  }
  const lower = line.toLowerCase();
  let level: LogLevel = 'info';
  if (stream === 'stderr' || lower.includes('exception') || lower.includes('error')) level = 'err';
  else if (lower.includes('warn')) level = 'warn';
  return { level, src: level === 'info' ? stream : 'jvm', msg: line };
}

export type LogFilter = 'all' | LogLevel;

export const FILTERS: LogFilter[] = ['all', 'info', 'warn', 'err', 'verb'];

export function visibleLines(lines: readonly LogEntry[], filter: LogFilter): LogEntry[] {
  return filter === 'all' ? [...lines] : lines.filter((l) => l.level === filter);
}

export type LevelCounts = Record<LogFilter, number>;

export function levelCounts(lines: readonly LogEntry[]): LevelCounts {
  return shiftCounts({ all: 0, info: 0, warn: 0, err: 0, verb: 0 }, lines, []);
}

/** The counts once `arrived` joined the lines and `dropped` left them: a flush costs its batch, not the log. */
export function shiftCounts(before: LevelCounts, arrived: readonly LogEntry[], dropped: readonly LogEntry[]): LevelCounts {
  const counts = { ...before, all: before.all + arrived.length - dropped.length };
  for (const l of arrived) counts[l.level] += 1;
  for (const l of dropped) counts[l.level] -= 1;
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

/**
 * The stream pill: "LIVE" or "PAUSED" while a game runs (or before the first answer says);
 * "ENDED" once no game runs and its lines stay, "IDLE" with neither.
 */
export function streamLabel(following: boolean, running: boolean, hasLines: boolean): string {
  if (running) return following ? 'LIVE' : 'PAUSED';
  return hasLines ? 'ENDED' : 'IDLE';
}

/** The note beside a paused view: how many lines arrived since; null when none did. */
export function arrivedNote(n: number): string | null {
  return n > 0 ? `новых строк: ${n}` : null;
}
