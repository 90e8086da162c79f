// The one-time code screen's state and actions: six digit cells or a recovery
// code, a fresh captcha for each attempt, and the repeated password sign-in.

import { Captcha, CAPTCHA_UNAVAILABLE_TEXT } from './captcha.svelte';
import { authLogin } from '../native/commands';
import { type PendingSignIn, session } from '../stores/session.svelte';
import { sessionFrom } from '../rules/signInRules';
import { CELLS, cellInput, COUNTDOWN_SEC, distribute, recoveryCode, submittable, type CellChange, type Focus } from '../rules/twoFactorRules';
import type { LoginResult } from '../native/types';

export interface FocusTarget {
  cell(index: number): void;
  recovery(): void;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export class TwoFactorScreen {
  cells = $state<string[]>(Array.from({ length: CELLS }, () => ''));
  recoveryMode = $state(false);
  recovery = $state('');
  error = $state<string | null>(null);
  busy = $state(false);
  countdown = $state(COUNTDOWN_SEC);
  readonly captcha = new Captcha();
  readonly pending: PendingSignIn | null;

  private timers = new Set<ReturnType<typeof setTimeout>>();
  private interval: ReturnType<typeof setInterval> | null = null;
  private destroyed = false;
  private readonly navigate: (path: string) => void;
  focusTarget: FocusTarget = { cell: () => {}, recovery: () => {} };

  constructor(navigate: (path: string) => void) {
    this.navigate = navigate;
    this.pending = session.pendingSignIn;
  }

  /** Starts the screen; answers the teardown. */
  start(): () => void {
    if (!this.pending) {
      this.navigate('/');
      return () => {};
    }
    this.later(80, () => this.focusTarget.cell(0));
    this.interval = setInterval(() => {
      if (this.countdown > 0) this.countdown -= 1;
    }, 1000);
    return () => {
      this.destroyed = true;
      if (this.interval !== null) clearInterval(this.interval);
      for (const t of this.timers) clearTimeout(t);
      this.timers.clear();
      this.captcha.abandon();
    };
  }

  private later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.destroyed) fn();
    }, ms);
    this.timers.add(t);
  }

  get canSubmit(): boolean {
    return submittable(this.busy, this.recoveryMode, this.recovery, this.cells);
  }

  private apply(change: CellChange): void {
    this.cells = change.cells;
    if (change.recovery !== null) {
      this.recoveryMode = true;
      this.recovery = change.recovery;
    }
    this.focus(change.focus, change.recovery !== null ? 30 : 0);
  }

  private focus(target: Focus, delay: number): void {
    if (!target) return;
    const run = () => (target.kind === 'recovery' ? this.focusTarget.recovery() : this.focusTarget.cell(target.index));
    if (delay > 0) this.later(delay, run);
    else run();
  }

  input(i: number, value: string): void {
    this.error = null;
    this.apply(cellInput(this.cells, i, value, this.cells[i] ?? ''));
  }

  paste(i: number, text: string): boolean {
    if (text === '') return false;
    this.error = null;
    this.apply(distribute(this.cells, i, text));
    return true;
  }

  key(i: number, key: string): boolean {
    if (key === 'Enter') {
      if (this.canSubmit) void this.submit();
      return true;
    }
    if (key === 'Backspace' && (this.cells[i] ?? '') === '' && i > 0) {
      const out = [...this.cells];
      out[i - 1] = '';
      this.cells = out;
      this.focusTarget.cell(i - 1);
      return true;
    }
    if (key === 'ArrowLeft' && i > 0) {
      this.focusTarget.cell(i - 1);
      return true;
    }
    if (key === 'ArrowRight' && i < CELLS - 1) {
      this.focusTarget.cell(i + 1);
      return true;
    }
    return false;
  }

  recoveryInput(value: string): void {
    this.error = null;
    this.recovery = recoveryCode(value);
  }

  useRecovery(): void {
    this.recoveryMode = true;
    this.later(30, () => this.focusTarget.recovery());
  }

  useCells(): void {
    this.recoveryMode = false;
    this.recovery = '';
    this.later(30, () => this.focusTarget.cell(0));
  }

  resetTimer(): void {
    if (this.countdown !== 0) return;
    this.countdown = COUNTDOWN_SEC;
    this.error = null;
  }

  back(): void {
    session.clearPendingSignIn();
    this.navigate('/');
  }

  private failed(message: string, clear: boolean): void {
    this.captcha.reset();
    this.error = message;
    if (clear) {
      this.cells = Array.from({ length: CELLS }, () => '');
      this.recovery = '';
      this.later(60, () => (this.recoveryMode ? this.focusTarget.recovery() : this.focusTarget.cell(0)));
    }
  }

  async submit(): Promise<void> {
    if (!this.canSubmit) return;
    const pending = this.pending;
    if (!pending) {
      this.navigate('/');
      return;
    }
    const code = this.recoveryMode ? this.recovery.trim() : this.cells.join('');
    this.busy = true;
    this.error = null;
    try {
      if (this.captcha.state !== 'ok') await this.captcha.solve();
      const token = this.captcha.token;
      if (!token) {
        this.error = this.captcha.error || CAPTCHA_UNAVAILABLE_TEXT;
        return;
      }
      let answer: LoginResult;
      try {
        answer = await authLogin(pending.login, pending.password, code, token);
      } catch {
        this.failed('Не удалось связаться с сервером', false);
        return;
      }
      if (this.destroyed) return;
      const data = (answer?.data ?? {}) as Record<string, unknown>;
      switch (answer?.kind) {
        case 'Success': {
          const stored = sessionFrom(data, pending.login);
          if (!stored) {
            this.failed('Сервер не отдал токены, попробуй ещё раз', false);
            return;
          }
          session.user = stored;
          session.clearPendingSignIn();
          this.navigate('/catalog');
          return;
        }
        case 'NeedsTwoFactor':
          this.failed('Неверный код. Попробуй ещё раз или используй recovery-код.', true);
          return;
        case 'Outdated': {
          const message = str(data.message);
          this.failed(message || `Лаунчер устарел: нужна версия ${str(data.minimum)} или новее`, false);
          return;
        }
        case 'EmailNotVerified':
          this.failed(str(data.message) || 'Почта не подтверждена — подтверди адрес на сайте', false);
          return;
        default:
          this.failed(str(data.message) || 'Неверный 2FA-код', true);
      }
    } finally {
      this.busy = false;
    }
  }
}
