// The game's output as structured log entries, batched so that a chatty game
// updates the screens at most every 50 ms. A new launch clears it.

import { listen } from '../native/commands';
import { classifyLine, levelCounts, shiftCounts, type LevelCounts, type LogEntry } from '../rules/gameLogRules';

const MC_LOG_LIMIT = 2000;
const FLUSH_EVERY_MS = 50;

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

function timestamp(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

class McLog {
  /** The kept entries, oldest first; replaced as a whole at each flush. */
  entries = $state.raw<LogEntry[]>([]);
  /** The kept entries per level, kept up to date by each flush. */
  counts = $state.raw<LevelCounts>(levelCounts([]));
  /** Entries added since the page started, those dropped since included (a clear does not reset it). */
  received = $state(0);
  #pending: LogEntry[] = [];
  #nextId = 0;
  #started = false;

  receiveLine(line: string, stream: string): void {
    this.#pending.push({ id: this.#nextId++, ts: timestamp(new Date()), stream, ...classifyLine(line, stream) });
    // A hidden window's timers run late: the batch never needs more than the store keeps.
    if (this.#pending.length > 2 * MC_LOG_LIMIT) this.#pending = this.#pending.slice(this.#pending.length - MC_LOG_LIMIT);
  }

  flush(): void {
    if (this.#pending.length === 0) return;
    const batch = this.#pending;
    this.#pending = [];
    const next = this.entries.concat(batch);
    const drop = Math.max(0, next.length - MC_LOG_LIMIT);
    this.counts = shiftCounts(this.counts, batch, next.slice(0, drop));
    this.entries = drop > 0 ? next.slice(drop) : next;
    this.received += batch.length;
  }

  clear(): void {
    this.#pending = [];
    this.#nextId = 0;
    this.entries = [];
    this.counts = levelCounts([]);
  }

  /** Starts listening to the game's output; later calls do nothing. */
  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    setInterval(() => this.flush(), FLUSH_EVERY_MS);
    try {
      await listen('launcher://mc-stdout', (payload) => {
        const p = (payload ?? {}) as { stream?: unknown; line?: unknown };
        // A line that is not text is shown the way JavaScript prints it.
        // eslint-disable-next-line @typescript-eslint/no-base-to-string
        this.receiveLine(typeof p.line === 'string' ? p.line : String(p.line ?? ''), typeof p.stream === 'string' ? p.stream : 'stdout');
      });
    } catch (e) {
      console.warn('[mc-log] подписка на вывод игры не удалась:', e);
    }
  }
}

export const mcLog = new McLog();

/**
 * A paused view of the log: the entries and counts as they were when it paused, while the store
 * goes on keeping its newest lines, and how many have arrived since. Unpaused it shows the store.
 */
export class HeldLog {
  #held = $state.raw<{ entries: LogEntry[]; counts: LevelCounts; received: number } | null>(null);
  readonly #log: McLog;

  constructor(log: McLog = mcLog) {
    this.#log = log;
  }

  get paused(): boolean {
    return this.#held !== null;
  }

  get entries(): LogEntry[] {
    return this.#held ? this.#held.entries : this.#log.entries;
  }

  get counts(): LevelCounts {
    return this.#held ? this.#held.counts : this.#log.counts;
  }

  /** Lines that came in since the pause (0 when not paused). */
  get arrived(): number {
    return this.#held ? this.#log.received - this.#held.received : 0;
  }

  hold(): void {
    if (!this.#held) this.#held = { entries: this.#log.entries, counts: this.#log.counts, received: this.#log.received };
  }

  release(): void {
    this.#held = null;
  }

  /** Empties the store; a paused view is emptied with it and stays paused. */
  clear(): void {
    this.#log.clear();
    if (this.#held) this.#held = { entries: [], counts: this.#log.counts, received: this.#log.received };
  }
}
