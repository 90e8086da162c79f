// A short-lived state: a button's "copied" or "saved" mark that falls back to
// its resting value after a while. Showing again restarts the wait, so an
// earlier timer never cuts a later mark short.

export class Flash<T> {
  value: T = $state() as T;
  readonly #rest: T;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(rest: T) {
    this.#rest = rest;
    this.value = rest;
  }

  /** Shows `value` for `ms` milliseconds, then the resting value again. */
  show(value: T, ms: number): void {
    this.stop();
    this.value = value;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.value = this.#rest;
    }, ms);
  }

  /** Shows `value` until the next call (a state that lasts as long as its work). */
  hold(value: T): void {
    this.stop();
    this.value = value;
  }

  /** Drops a pending fall-back; the value stays as it is. */
  stop(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}

export type CopyState = 'idle' | 'ok' | 'err';
export const COPY_OK_MS = 1500;
const COPY_ERR_MS = 2000;

/** A copy button's mark: a done copy shows for 1.5 s, a refused one for 2 s. */
export class CopyMark extends Flash<CopyState> {
  constructor() {
    super('idle');
  }

  mark(ok: boolean): void {
    this.show(ok ? 'ok' : 'err', ok ? COPY_OK_MS : COPY_ERR_MS);
  }
}

/** The text of a copy button in each state. */
export function copyLabel(state: CopyState, idle: string): string {
  return state === 'ok' ? 'Скопировано ✓' : state === 'err' ? 'Не удалось' : idle;
}

export type SaveState = 'idle' | 'saved' | 'error';

/** A save button's mark: a done save shows for 2 s, a failed one with its text for 4 s. */
export class SaveMark extends Flash<SaveState> {
  error = $state('');

  constructor() {
    super('idle');
  }

  saved(): void {
    this.show('saved', 2000);
  }

  failed(error: string): void {
    this.error = error;
    this.show('error', 4000);
  }
}

export type FileSaveState = 'idle' | 'saving' | 'ok' | 'err';
const FILE_SAVE_MARK_MS = 4000;

/** A button that writes a file: the outcome shows for 4 s, with the path or the error kept for its tooltip. */
export class FileSaveMark extends Flash<FileSaveState> {
  note = $state('');

  constructor() {
    super('idle');
  }

  saving(): void {
    this.hold('saving');
  }

  saved(path: string): void {
    this.note = path;
    this.show('ok', FILE_SAVE_MARK_MS);
  }

  failed(error: string): void {
    this.note = error;
    this.show('err', FILE_SAVE_MARK_MS);
  }

  label(idle: string): string {
    return this.value === 'saving' ? 'Сохраняю…' : this.value === 'ok' ? 'Сохранено ✓' : this.value === 'err' ? 'Ошибка' : idle;
  }

  title(idle: string): string {
    return this.value === 'ok' ? `Сохранено в ${this.note}` : this.value === 'err' ? this.note : idle;
  }
}
