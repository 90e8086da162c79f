// Pure rules of the one-time code screen: spreading typed or pasted text over
// the six digit cells, the switch to a recovery code, and the countdown text.

export const CELLS = 6;
const RECOVERY_MAX = 12;
export const COUNTDOWN_SEC = 60;

export type Focus = { kind: 'cell'; index: number } | { kind: 'recovery' } | null;

export interface CellChange {
  cells: string[];
  /** Set when the text turned out to be a recovery code: the screen switches to recovery mode. */
  recovery: string | null;
  focus: Focus;
}

const RECOVERY_HINT = /[A-Za-z-]/;

export function recoveryCode(text: string): string {
  return text.toUpperCase().slice(0, RECOVERY_MAX);
}

/** Spreads a text over the cells from cell i on. */
export function distribute(cells: readonly string[], i: number, text: string): CellChange {
  const t = text.trim();
  if (RECOVERY_HINT.test(t)) return { cells: [...cells], recovery: recoveryCode(t), focus: { kind: 'recovery' } };
  const digits = t.replace(/\D/g, '');
  if (digits === '') return { cells: [...cells], recovery: null, focus: null };
  const out = [...cells];
  let written = 0;
  for (let k = i; k < CELLS && written < digits.length; k++, written++) out[k] = digits[written] as string;
  return { cells: out, recovery: null, focus: { kind: 'cell', index: Math.min(CELLS - 1, i + written) } };
}

/** What typing a value into cell i does; `previous` is the cell's value before the input. */
export function cellInput(cells: readonly string[], i: number, value: string, previous: string): CellChange {
  if (value.length > 1) return distribute(cells, i, value);
  const out = [...cells];
  if (value !== '' && !/^\d$/.test(value)) {
    if (RECOVERY_HINT.test(value)) {
      out[i] = '';
      return { cells: out, recovery: recoveryCode(value), focus: { kind: 'recovery' } };
    }
    out[i] = previous;
    return { cells: out, recovery: null, focus: null };
  }
  out[i] = value;
  const focus: Focus = value !== '' && i < CELLS - 1 ? { kind: 'cell', index: i + 1 } : null;
  return { cells: out, recovery: null, focus };
}

export function countdownText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

export function submittable(busy: boolean, recoveryMode: boolean, recovery: string, cells: readonly string[]): boolean {
  if (busy) return false;
  if (recoveryMode) return recovery.trim().length >= 8;
  return /^\d{6}$/.test(cells.join(''));
}
