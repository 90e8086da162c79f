// The sign-in screen's state and actions: password sign-in behind the captcha,
// sign-in through the browser, the unverified-address recovery panel and the
// catalog summary of the decorative half.

import { untrack } from 'svelte';
import { errorText } from '../native/bridge';
import { Captcha, CAPTCHA_UNAVAILABLE_TEXT } from './captcha.svelte';
import { authLogin, browserLoginCancel, browserLoginStart, browserLoginWait, unverifiedEmailChange, unverifiedEmailResend } from '../native/commands';
import { links } from '../stores/links';
import { profiles } from '../stores/profiles.svelte';
import { session } from '../stores/session.svelte';
import { browserFailureAdvice, emailNotice, LOGIN_KEY, reasonParts, sessionFrom, validNewAddress, type EmailNotice } from '../rules/signInRules';
import { writeAdvice, writeFailure } from '../rules/storageRules';
import { storageNotice } from '../stores/storageNotice.svelte';
import { readKey, removeKey, writeKey } from '../stores/storage';
import type { LoginResult, ServerProfile } from '../native/types';
import { launcherUpdate } from '../stores/launcherUpdate.svelte';

export type BannerCode = 'CAPTCHA_UNAVAILABLE' | 'AUTH_BAD_RESPONSE' | 'AUTH_BAD_CREDENTIALS' | 'NETWORK_ERROR' | 'BROWSER_LOGIN_FAILED' | 'LOCAL_WRITE_FAILED';

export interface Banner {
  code: BannerCode;
  title: string;
  subtitle: string;
  /** The failure's own words (the HTTP client's), shown on demand. */
  details?: string;
}

// A sign-in that failed on the player's own disk: the folder and the system's reason, never the
// network (which may be fine) nor the other way of signing in (which needs the same files). The
// advice follows what the native folder check finds.
async function localFailureBanner(e: unknown): Promise<Banner | null> {
  const detail = writeFailure(errorText(e));
  if (detail === null) return null;
  const cause = await storageNotice.writeCause();
  return {
    code: 'LOCAL_WRITE_FAILED',
    title: 'Лаунчер не может записать файл входа',
    subtitle: `${detail}. ${writeAdvice(cause)}`
  };
}

export interface Unverified {
  message: string;
  recoveryToken: string | null;
  maskedEmail: string | null;
}

export type NetworkStatus = 'unknown' | 'reachable' | 'unreachable';

export interface CatalogSummary {
  status: NetworkStatus;
  loaded: boolean;
  empty: boolean;
  count: number;
  online: number;
  featured: ServerProfile | null;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** Starts the update check after the server refused this launcher version. */
function requireUpdate(data: unknown): void {
  const d = (data ?? {}) as Record<string, unknown>;
  launcherUpdate.set_required_update(str(d.minimum), str(d.message));
  void launcherUpdate.check_for_update();
}

export class SignInScreen {
  login = $state('');
  password = $state('');
  remember = $state(true);
  showPassword = $state(false);
  readonly captcha = new Captcha();
  busy = $state(false);
  banner = $state<Banner | null>(null);
  unverified = $state<Unverified | null>(null);
  rejectNotice = $state<string | null>(null);
  browser = $state<'idle' | 'starting' | 'waiting'>('idle');
  userCode = $state('');
  verificationUrl = $state('');
  summary = $state<CatalogSummary>({ status: 'unknown', loaded: false, empty: false, count: 0, online: 0, featured: null });

  // The unverified-address panel.
  changeMode = $state(false);
  newAddress = $state('');
  panelBusy = $state(false);
  notice = $state<EmailNotice | null>(null);

  private destroyed = false;
  private readonly navigate: (path: string) => void;

  constructor(navigate: (path: string) => void) {
    this.navigate = navigate;
    const remembered = readKey(LOGIN_KEY);
    if (remembered) {
      this.login = remembered;
      this.remember = true;
    }
    const reason = session.rejectReason;
    if (reason) {
      this.rejectNotice = reason;
      session.rejectReason = null;
    }
  }

  /** Subscribes for the screen's life; answers the teardown. */
  start(): () => void {
    profiles.loadProfilesList();
    // The summary keeps what it last learnt: a failed refresh marks the network
    // unreachable without dropping the counts of an earlier list.
    const stopFollowing = $effect.root(() => {
      $effect(() => {
        const list = profiles.list;
        if (list === null) return;
        const featured = list.find((p) => p.featured === true) ?? null;
        this.summary = {
          status: 'reachable',
          loaded: true,
          empty: list.length === 0,
          count: list.length,
          online: list.reduce((sum, p) => sum + (typeof p.onlineNow === 'number' ? p.onlineNow : 0), 0),
          featured
        };
      });
      $effect(() => {
        if (profiles.listError) untrack(() => (this.summary = { ...this.summary, status: 'unreachable' }));
      });
    });
    return () => {
      this.destroyed = true;
      stopFollowing();
      if (this.browser === 'waiting') browserLoginCancel().catch(() => {});
      this.captcha.abandon();
    };
  }

  get canSubmit(): boolean {
    return !this.busy && this.login !== '' && this.password !== '' && this.captcha.state !== 'solving';
  }

  get newAddressValid(): boolean {
    return validNewAddress(this.newAddress);
  }

  /** Typing in the login or password field clears the banner. */
  edited(): void {
    this.banner = null;
  }

  private rememberLogin(): void {
    if (this.remember && this.login !== '') writeKey(LOGIN_KEY, this.login);
    else removeKey(LOGIN_KEY);
  }

  async signIn(): Promise<void> {
    if (this.busy || this.login === '' || this.password === '') return;
    this.busy = true;
    this.banner = null;
    try {
      if (this.captcha.state !== 'ok') await this.captcha.solve();
      const token = this.captcha.token;
      if (!token) {
        const reason = reasonParts(this.captcha.error ?? '');
        this.banner = {
          code: 'CAPTCHA_UNAVAILABLE',
          title: 'Не удалось пройти проверку',
          subtitle: reason.line || CAPTCHA_UNAVAILABLE_TEXT,
          details: reason.details || undefined
        };
        return;
      }
      let answer: LoginResult;
      try {
        answer = await authLogin(this.login, this.password, null, token);
      } catch (e) {
        this.captcha.reset();
        const local = await localFailureBanner(e);
        if (this.destroyed) return;
        this.banner = local ?? { code: 'NETWORK_ERROR', title: 'Не удалось связаться с сервером', subtitle: 'Проверь интернет-соединение.' };
        return;
      }
      if (this.destroyed) return;
      this.onPasswordAnswer(answer);
    } finally {
      this.busy = false;
    }
  }

  private onPasswordAnswer(answer: LoginResult): void {
    const data = (answer?.data ?? {}) as Record<string, unknown>;
    switch (answer?.kind) {
      case 'Success': {
        this.rememberLogin();
        const stored = sessionFrom(data, this.login);
        if (!stored) {
          this.captcha.reset();
          this.banner = { code: 'AUTH_BAD_RESPONSE', title: 'Сервер не отдал токены', subtitle: 'Попробуй войти заново' };
          return;
        }
        session.user = stored;
        this.navigate('/catalog');
        return;
      }
      case 'NeedsTwoFactor':
        this.rememberLogin();
        session.pendingSignIn = { login: this.login, password: this.password };
        this.captcha.reset();
        this.navigate('/2fa');
        return;
      case 'Outdated':
        this.captcha.reset();
        requireUpdate(data);
        return;
      case 'EmailNotVerified':
        this.rememberLogin();
        this.captcha.reset();
        this.openUnverified({
          message: str(data.message),
          recoveryToken: strOrNull(data.recoveryToken),
          maskedEmail: strOrNull(data.maskedEmail)
        });
        return;
      default: {
        this.captcha.reset();
        const message = str(data.message);
        this.banner = {
          code: 'AUTH_BAD_CREDENTIALS',
          title: message !== '' ? message : 'Неверный логин или пароль',
          subtitle: 'Не совпадает с этим аккаунтом'
        };
      }
    }
  }

  private openUnverified(info: Unverified): void {
    this.unverified = info;
    this.changeMode = false;
    this.newAddress = '';
    this.panelBusy = false;
    this.notice = null;
  }

  // Without a network the password way fails the same way, so the player is sent to the
  // connection, not there.
  private async browserFailed(e: unknown): Promise<void> {
    const local = await localFailureBanner(e);
    if (this.destroyed) return;
    this.banner = local ?? {
      code: 'BROWSER_LOGIN_FAILED',
      title: 'Не удалось начать вход через браузер',
      subtitle: browserFailureAdvice(errorText(e)),
      details: errorText(e) || undefined
    };
    this.browser = 'idle';
  }

  async browserSignIn(): Promise<void> {
    if (this.browser !== 'idle') return;
    this.browser = 'starting';
    this.banner = null;
    let answer: LoginResult;
    try {
      const started = await browserLoginStart();
      this.userCode = str(started?.userCode);
      this.verificationUrl = str(started?.verificationUrl);
      this.browser = 'waiting';
      if (this.verificationUrl) void links.openExternal(this.verificationUrl);
      answer = await browserLoginWait();
    } catch (e) {
      if (!this.destroyed) await this.browserFailed(e);
      return;
    }
    if (this.destroyed) return;
    const data = (answer?.data ?? {}) as Record<string, unknown>;
    switch (answer?.kind) {
      case 'Success': {
        const stored = sessionFrom(data, str(data.username));
        if (!stored) {
          this.banner = { code: 'AUTH_BAD_RESPONSE', title: 'Сервер не отдал токены', subtitle: 'Попробуй войти заново' };
          this.browser = 'idle';
          return;
        }
        session.user = stored;
        this.browser = 'idle';
        this.navigate('/catalog');
        return;
      }
      case 'Outdated':
        requireUpdate(data);
        this.browser = 'idle';
        return;
      case 'Error': {
        const reason = reasonParts(str(data.message));
        this.banner = {
          code: 'BROWSER_LOGIN_FAILED',
          title: reason.line !== '' ? reason.line : 'Вход через браузер не завершён',
          subtitle: 'Можно попробовать ещё раз или войти паролем',
          details: reason.details || undefined
        };
        this.browser = 'idle';
        return;
      }
      default:
        this.browser = 'idle';
    }
  }

  reopenBrowser(): void {
    if (this.verificationUrl) void links.openExternal(this.verificationUrl);
  }

  cancelBrowser(): void {
    this.browser = 'idle';
    this.userCode = '';
    browserLoginCancel().catch(() => {});
  }

  // --- unverified-address panel -------------------------------------------

  async emailAction(mode: 'change' | 'resend'): Promise<void> {
    const token = this.unverified?.recoveryToken;
    if (this.panelBusy || !token) return;
    if (mode === 'change' && !this.newAddressValid) return;
    this.panelBusy = true;
    const address = this.newAddress;
    try {
      const answer = mode === 'change' ? await unverifiedEmailChange(token, address.trim()) : await unverifiedEmailResend(token);
      this.notice = emailNotice(answer, mode, address);
      if (this.notice.final) this.changeMode = false;
    } catch (e) {
      const text = errorText(e);
      this.notice = { tone: 'err', final: false, text: text === '' ? 'Не удалось связаться с сервером' : text };
    } finally {
      this.panelBusy = false;
    }
  }

  closeUnverified(): void {
    this.unverified = null;
  }
}
