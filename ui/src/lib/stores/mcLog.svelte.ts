// The game's output as structured log entries, batched so that a chatty game
// updates the screens at most every 50 ms. A new launch clears it.

import { listen } from '../native/commands';

const MC_LOG_LIMIT = 2000;
const FLUSH_EVERY_MS = 50;

export type LogLevel = 'err' | 'warn' | 'info' | 'verb';

export interface LogEntry {
  id: number;
  ts: string;
  level: LogLevel;
  src: string;
  msg: string;
  stream: string;
}

class GameLog {
  /** The kept entries, oldest first; replaced as a whole at each flush. */
  entries = $state.raw<LogEntry[]>([]);
}

export const gameLog = new GameLog();

let entries: LogEntry[] = [];
let pending: LogEntry[] = [];
let nextId = 0;
let started = false;

const LAYOUT_RE = /^\[([^\]]+)\]\s*\[([^/\]]+)\/([A-Z]+)\]\s*\[([^\]]+)\]:?\s*(.*)$/;

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

function timestamp(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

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

export function receiveLine(line: string, stream: string): void {
  pending.push({ id: nextId++, ts: timestamp(new Date()), stream, ...classifyLine(line, stream) });
  // A hidden window's timers run late: the batch never needs more than the store keeps.
  if (pending.length > 2 * MC_LOG_LIMIT) pending = pending.slice(pending.length - MC_LOG_LIMIT);
}

export function flush(): void {
  if (pending.length === 0) return;
  const batch = pending;
  pending = [];
  entries = entries.concat(batch);
  if (entries.length > MC_LOG_LIMIT) entries = entries.slice(entries.length - MC_LOG_LIMIT);
  gameLog.entries = entries;
}

export function clearMcLog(): void {
  pending = [];
  entries = [];
  nextId = 0;
  gameLog.entries = entries;
}

/** Starts listening to the game's output; later calls do nothing. */
export async function startMcLog(): Promise<void> {
  if (started) return;
  started = true;
  setInterval(flush, FLUSH_EVERY_MS);
  try {
    await listen('launcher://mc-stdout', (payload) => {
      const p = (payload ?? {}) as { stream?: unknown; line?: unknown };
      // A line that is not text is shown the way JavaScript prints it.
      // eslint-disable-next-line @typescript-eslint/no-base-to-string
      receiveLine(typeof p.line === 'string' ? p.line : String(p.line ?? ''), typeof p.stream === 'string' ? p.stream : 'stdout');
    });
  } catch (e) {
    console.warn('[mc-log] подписка на вывод игры не удалась:', e);
  }
}
