// The proof-of-work captcha box of the sign-in screens: one solve at a time,
// a token is used for one sign-in call only, and a screen that is left stops
// its search.

import { errorText } from '../native/bridge';
import { captchaCancel, captchaChallenge, captchaSolve } from '../native/commands';
import { reasonParts } from '../rules/signInRules';

export type CaptchaState = 'idle' | 'solving' | 'ok' | 'error';

export const CAPTCHA_UNAVAILABLE_TEXT = 'Проверка «я не робот» недоступна — попробуйте позже';

function captchaLabel(state: CaptchaState, error: string | null): string {
  switch (state) {
    case 'solving':
      return 'Считаем proof-of-work…';
    case 'ok':
      return 'Подтверждено';
    case 'error':
      return (error && reasonParts(error).line) || 'Ошибка — нажми ещё раз';
    default:
      return 'Я не робот';
  }
}

export class Captcha {
  state = $state<CaptchaState>('idle');
  token = $state<string | null>(null);
  error = $state<string | null>(null);
  private running: Promise<void> | null = null;
  private generation = 0;
  // The generation whose captcha_solve has been sent.
  private searched = -1;

  get label(): string {
    return captchaLabel(this.state, this.error);
  }

  /** The failure's own words beyond the label (the HTTP client's, for one), or empty. */
  get detail(): string {
    return this.state === 'error' && this.error ? reasonParts(this.error).details : '';
  }

  /** Solves a fresh challenge unless one is being solved or already solved. */
  solve(): Promise<void> {
    if (this.state === 'solving' && this.running) return this.running;
    if (this.state === 'ok') return Promise.resolve();
    const gen = ++this.generation;
    this.state = 'solving';
    this.error = null;
    const run = (async () => {
      try {
        const challenge = await captchaChallenge();
        if (gen !== this.generation) return;
        this.searched = gen;
        const token = await captchaSolve(challenge);
        if (gen !== this.generation) return;
        this.token = token;
        this.state = 'ok';
      } catch (e) {
        if (gen !== this.generation) return;
        this.error = errorText(e);
        this.state = 'error';
      }
    })();
    this.running = run.finally(() => {
      if (this.running === tracked) this.running = null;
    });
    const tracked = this.running;
    return tracked;
  }

  /**
   * The screen is left: a running solve is dropped and its native search
   * stopped, so that it does not keep every processor busy.
   */
  abandon(): void {
    const searching = this.state === 'solving' && this.searched === this.generation;
    this.reset();
    if (searching) captchaCancel().catch(() => {});
  }

  /** Forgets the token so that the next sign-in solves a new one. */
  reset(): void {
    this.generation++;
    this.running = null;
    this.token = null;
    this.state = 'idle';
    this.error = null;
  }
}
