// One visit of the download-and-launch screen: renews the session, starts one
// launch, follows its progress and log, reacts to the game's start and end,
// and turns every launch failure into a message or a move to the right screen.

import { errorText, type Unlisten } from '../native/bridge';
import {
  cancelLaunch,
  crashParseLog,
  dismissLauncherWindow,
  gameLoadHistory,
  gameWindowVisible,
  jreChoice,
  killMinecraft,
  l31CoverOff,
  l31CoverOn,
  l31MenuArt,
  l31Release,
  launchV2,
  listen,
  launchPlayer,
  ramBudget,
  requestFileVerify
} from '../native/commands';
import { classifyLaunchError } from '../rules/crashClassification';
import { failureReport } from '../stores/failureReport';
import { gameRuns } from '../stores/gameRuns.svelte';
import { classifyDoneEvent } from '../rules/gameRunRules';
import {
  applySnapshot,
  finishFailed,
  finishReady,
  initialState,
  isEnrolledInLoadCover,
  MAX_COVER_MS,
  parseSnapshot,
  READY_RELEASE_MS,
  setCulprit,
  type ExpectedTimes,
  type LoadState
} from '../rules/loadModel';
import { artCandidates, expectedTimes, fetchArt, readHistory, type ArtCandidate } from '../rules/loadViewRules';
import {
  bannerText,
  cardAddress,
  FINAL_STAGE,
  nextPercent,
  noConnectionAddress,
  presenceBucket,
  REPORT_CODES,
  signInAddress,
  spawnFailedAddress,
  speedDisplay,
  StallWatch,
  retryNote,
  stallMessage,
  ZERO_SPEED,
  type Speed
} from '../rules/launchRules';
import { clearPin, readDebugMode, readLaunchSettings } from '../stores/settings';
import { launchRamMb, recommendedRamGb } from '../rules/memory';
import { presence } from '../stores/presence';
import { profiles } from '../stores/profiles.svelte';
import { session } from '../stores/session.svelte';
import type { DonePayload, FailureReport, LaunchLogLine, ProbeFailure, ProgressEvent, ServerProfile } from '../native/types';
import { probeFailureOf } from '../rules/errorScreenRules';
import { launcherUpdate } from '../stores/launcherUpdate.svelte';

const LOG_KEEP = 200;
const POLL_MS = 1000;
export { MAX_COVER_MS, READY_RELEASE_MS };

export const EXPIRED_OFFLINE_TEXT =
  'Сервер авторизации сейчас не отвечает, а срок действия входа истёк — запустить игру не получится. Вход сохранён: как только сервер ответит, всё продолжится без пароля.';
const AUTH_OFFLINE_TEXT = 'Сервер сейчас не отвечает. Вход сохранён — попробуйте запустить чуть позже, скачанные файлы сохранены, заново качать не нужно.';
const AUTH_RENEWED_TEXT = 'Сессия истекла и была продлена автоматически. Нажмите «Играть» ещё раз — скачанные файлы сохранены, заново качать не нужно.';
const NO_SERVER_ADDRESS_TEXT = 'Автовход включён, но у сборки не задан адрес сервера — запускаем в меню';

const EVENTS = ['launcher://progress', 'launcher://log', 'launcher://done', 'launcher://game-load', 'launcher://game-ready'] as const;

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export class DownloadScreen {
  readonly slug: string;
  buildNotReady = $state(false);
  stage = $state('manifest');
  percent = $state(0);
  downloadedBytes = $state(0);
  totalBytes = $state(0);
  doneFiles = $state(0);
  totalFiles = $state(0);
  stageSec = $state(0);
  /** The retry under way, in the player's words; null while none is. */
  retryNote = $state<string | null>(null);
  // How the run's request failed for good, as the native side named it.
  private requestFailure: ProbeFailure | null = null;
  filesPerSec = $state(0);
  etaSec = $state(0);
  speed = $state<Speed>(ZERO_SPEED);
  downloadBegan = $state(false);
  logLines = $state<LaunchLogLine[]>([]);
  error = $state<string | null>(null);
  launched = $state(false);
  gamePid = $state<number | null>(null);
  debugMode = false;
  closing = $state(false);
  coverView = $state(false);
  covered = $state(false);
  loadState = $state<LoadState>(initialState());
  expectation = $state<ExpectedTimes | null>(null);
  artUrl = $state<string | null>(null);
  artPending = $state(false);
  pcMemMb = $state<number | null>(null);
  autoJoinUsed = $state(false);
  buildVersion = $state<string | null>(null);

  private destroyed = false;
  private presenceBucketSent: number | null = null;
  private offs: Unlisten[] = [];
  private poll: ReturnType<typeof setInterval> | null = null;
  private pollGen = 0;
  private artGen = 0;
  private readyTimer: ReturnType<typeof setTimeout> | null = null;
  private maxWaitTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly stall = new StallWatch();
  private readonly navigate: (path: string) => void;
  private readonly now: () => number;

  constructor(slug: string, navigate: (path: string) => void, now: () => number = () => Date.now()) {
    this.slug = slug;
    this.navigate = navigate;
    this.now = now;
    profiles.loadProfile(slug);
  }

  get profile(): ServerProfile | null {
    return profiles.profile(this.slug);
  }

  private go(path: string): void {
    if (!this.destroyed) this.navigate(path);
  }

  private get title(): string {
    return this.profile?.title || this.slug;
  }

  private user() {
    return session.user;
  }

  // --- start of a visit ------------------------------------------------------

  async start(): Promise<void> {
    this.debugMode = readDebugMode();
    const handlers: Record<(typeof EVENTS)[number], (p: unknown) => void> = {
      'launcher://progress': (p) => this.onProgress(p),
      'launcher://log': (p) => this.onLog(p),
      'launcher://done': (p) => this.onDone(p),
      'launcher://game-load': (p) => this.onGameLoad(p),
      'launcher://game-ready': () => this.onGameReady()
    };
    for (const event of EVENTS) {
      try {
        const off = await listen(event, handlers[event]);
        if (this.destroyed) off();
        else this.offs.push(off);
      } catch (e) {
        console.warn(`[download] подписка на ${event} не удалась:`, e);
      }
    }
    if (this.destroyed) return;

    const outcome = await session.restore(true);
    if (this.destroyed) return;
    const user = this.user();
    if (outcome === 'rejected' || outcome === 'absent' || !user?.accessToken) {
      this.go(signInAddress(this.slug));
      return;
    }
    if (outcome === 'unconfirmed' && num(user.expire) <= this.now()) {
      this.error = EXPIRED_OFFLINE_TEXT;
      return;
    }
    if (launcherUpdate.blocksNewLaunch) {
      this.go(cardAddress(this.slug));
      return;
    }

    const profile = this.profile;
    const token = user.accessToken;
    const settings = readLaunchSettings(this.slug);
    const ramMb = launchRamMb(settings.ramGb, recommendedRamGb(profile), profile?.minRamMb ?? null);
    const address = profile?.serverAddress || null;
    const autoJoinServer = settings.autoJoin && address ? address : null;
    this.autoJoinUsed = autoJoinServer !== null;
    this.buildVersion = settings.buildVersion;
    if (settings.autoJoin && !address) {
      this.logLines = [...this.logLines, { ts: new Date(this.now()).toLocaleTimeString('ru-RU'), level: 'warn', msg: NO_SERVER_ADDRESS_TEXT }];
    }
    if (!user.uuid) {
      this.go(signInAddress(this.slug));
      return;
    }
    const gen = gameRuns.beginIntent(this.slug, profile?.title, autoJoinServer);
    try {
      await launchV2({
        slug: this.slug,
        bearer: token,
        player: launchPlayer(user),
        versionLabel: settings.buildVersion,
        ramMb,
        fullscreen: settings.fullscreen,
        autoJoinServer,
        jreChoice: jreChoice(settings.java, settings.javaPath)
      });
    } catch (e) {
      gameRuns.abortIntent(gen);
      await this.onRejected(errorText(e));
    }
  }

  private report(report: Omit<FailureReport, 'serverSlug' | 'claimedUsername'>): void {
    const user = this.user();
    void failureReport.send({ ...report, serverSlug: this.slug, claimedUsername: user?.username ?? null }, user?.accessToken ?? null);
  }

  async onRejected(text: string): Promise<void> {
    const kind = classifyLaunchError(text);
    if (kind.kind !== 'ignored') {
      this.report({
        stage: kind.kind === 'spawnFailed' ? 'LAUNCH' : 'INSTALL',
        code: REPORT_CODES[kind.kind] ?? 'ERROR',
        phase: this.stage,
        message: text
      });
    }
    if (this.destroyed) return;
    switch (kind.kind) {
      case 'ignored':
        return;
      case 'authExpired': {
        const outcome = await session.restore(true);
        if (this.destroyed) return;
        if (outcome === 'unconfirmed') this.error = AUTH_OFFLINE_TEXT;
        else if ((outcome === 'fresh' || outcome === 'refreshed') && this.user()?.accessToken) this.error = AUTH_RENEWED_TEXT;
        else this.go(signInAddress(this.slug));
        return;
      }
      case 'buildUnavailable': {
        const pinned = readLaunchSettings(this.slug).buildVersion;
        if (pinned) {
          clearPin(this.slug);
          this.error = `Версия ${pinned} больше не публикуется — её заменили новой. Закрепление снято, нажмите «Играть» ещё раз, чтобы поставить актуальную.`;
        } else {
          this.buildNotReady = true;
        }
        return;
      }
      case 'storageDenied':
        this.error = `Файлы сборки сейчас не отдаются хранилищем. Сессия в порядке — заходить заново не нужно, попробуйте запуск позже. Если повторяется, сообщите нам: ${kind.message}`;
        return;
      case 'noConnection':
        if (this.downloadBegan) this.error = text;
        else this.go(noConnectionAddress(this.slug, text, this.requestFailure));
        return;
      case 'spawnFailed':
        this.go(spawnFailedAddress(this.slug, text));
        return;
      default:
        this.error = text;
    }
  }

  // --- events ------------------------------------------------------------------

  onProgress(payload: unknown): void {
    const e = (payload ?? {}) as ProgressEvent;
    if (!this.launched && this.error === null) {
      const stalled = this.stall.feed(e, this.now());
      if (stalled !== null) this.report({ stage: 'STALL', code: 'NO_PROGRESS', phase: e.stage, message: stallMessage(stalled, e) });
    }
    if (e.stage !== 'manifest' && num(e.totalBytes) > 0) this.downloadBegan = true;
    if (typeof e.stage === 'string') this.stage = e.stage;
    this.percent = nextPercent(this.percent, e.percent);
    const bucket = presenceBucket(e.percent);
    if (bucket !== this.presenceBucketSent) {
      this.presenceBucketSent = bucket;
      presence.set({ kind: 'installing', title: this.title, percent: bucket });
    }
    this.downloadedBytes = num(e.downloadedBytes);
    this.totalBytes = num(e.totalBytes);
    this.doneFiles = num(e.doneFiles);
    this.totalFiles = num(e.totalFiles);
    this.stageSec = num(e.stageSec);
    this.retryNote = retryNote(e.retry);
    this.requestFailure = probeFailureOf(e.failure?.kind);
    this.filesPerSec = num(e.filesPerSec);
    this.etaSec = num(e.etaSec);
    this.speed = speedDisplay(e.speedKbps, this.speed);
  }

  onLog(payload: unknown): void {
    const p = (payload ?? {}) as Partial<LaunchLogLine>;
    const line: LaunchLogLine = { ts: String(p.ts ?? ''), level: String(p.level ?? 'info'), msg: String(p.msg ?? '') };
    this.logLines = [...this.logLines.slice(-LOG_KEEP), line];
  }

  onDone(payload: unknown): void {
    const p = (payload ?? {}) as DonePayload;
    const kind = classifyDoneEvent(p, { launched: this.launched, pid: this.gamePid });
    switch (kind) {
      case 'launched':
        this.gamePid = typeof p.pid === 'number' ? p.pid : null;
        this.launched = true;
        // The rail ends where the game is, whichever stage the last sample caught.
        this.stage = FINAL_STAGE;
        this.percent = 100;
        this.etaSec = 0;
        this.filesPerSec = 0;
        this.speed = ZERO_SPEED;
        if (this.debugMode) this.go('/debug');
        else if (isEnrolledInLoadCover(this.slug)) void this.startCover();
        else this.startPoll();
        return;
      case 'foreign':
        return;
      case 'exited':
        this.finishLoadView(null);
        this.launched = false;
        this.gamePid = null;
        this.stopPoll();
        this.closing = false;
        this.go(cardAddress(this.slug));
        return;
      default:
        this.stopPoll();
        this.finishLoadView(p.exitCode ? `код выхода ${p.exitCode}` : 'игра закрылась');
        this.closing = false;
    }
  }

  onGameLoad(payload: unknown): void {
    if (!isEnrolledInLoadCover(this.slug) || this.loadState.finished) return;
    const snapshot = parseSnapshot(payload);
    if (!snapshot) return;
    this.loadState = applySnapshot(this.loadState, snapshot, this.expectation);
    if (this.loadState.finished?.kind === 'ready') this.armReady();
  }

  onGameReady(): void {
    if (!this.coverView || this.loadState.finished) return;
    this.loadState = finishReady(this.loadState);
    this.armReady();
  }

  // --- leaving the launcher's window ---------------------------------------------

  startPoll(): void {
    if (this.destroyed || this.poll !== null) return;
    this.poll = setInterval(() => void this.tick(), POLL_MS);
  }

  stopPoll(): void {
    this.pollGen++;
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
  }

  private async tick(): Promise<void> {
    if (this.destroyed || this.closing) return;
    if (!this.launched || this.error !== null) {
      this.stopPoll();
      return;
    }
    const gen = this.pollGen;
    let visible: boolean;
    try {
      visible = await gameWindowVisible();
    } catch {
      return;
    }
    if (this.destroyed || gen !== this.pollGen) return;
    if (visible === true) await this.takeOffScreen();
  }

  private async takeOffScreen(): Promise<void> {
    if (this.destroyed || this.closing || !this.launched || this.error !== null) return;
    this.closing = true;
    this.stopPoll();
    try {
      await dismissLauncherWindow();
    } catch {
      this.closing = false;
    }
  }

  // --- loading cover ----------------------------------------------------------------

  private async startCover(): Promise<void> {
    this.coverView = true;
    this.artPending = true;
    void this.loadArt();
    this.expectation = null;
    gameLoadHistory().then(
      (answer) => {
        if (!this.destroyed) this.expectation = expectedTimes(readHistory(answer));
      },
      () => {}
    );
    ramBudget()
      .then((b) => (this.pcMemMb = b && b.totalMb > 0 ? b.totalMb : null))
      .catch(() => {});
    this.maxWaitTimer = setTimeout(() => this.releaseTimers(), MAX_COVER_MS);
    let covered: boolean;
    try {
      covered = (await l31CoverOn()).covered;
    } catch {
      covered = false;
    }
    if (this.destroyed) {
      if (covered) l31Release().catch(() => {});
      return;
    }
    this.covered = covered;
    if (this.launched) {
      if (!this.covered && this.readyTimer === null) this.startPoll();
    } else {
      this.releaseCover();
    }
  }

  private async loadArt(): Promise<void> {
    const gen = ++this.artGen;
    let url: string | null = null;
    const art = await fetchArt(() => l31MenuArt(this.slug));
    if (art && gen === this.artGen) url = URL.createObjectURL(new Blob([art.bytes as Uint8Array<ArrayBuffer>], { type: art.mime }));
    if (gen !== this.artGen) {
      if (url) URL.revokeObjectURL(url);
      return;
    }
    if (this.artUrl) URL.revokeObjectURL(this.artUrl);
    this.artUrl = url;
    this.artPending = false;
  }

  private armReady(): void {
    if (!this.coverView || this.readyTimer !== null) return;
    if (this.maxWaitTimer !== null) clearTimeout(this.maxWaitTimer);
    this.maxWaitTimer = null;
    this.readyTimer = setTimeout(() => this.releaseTimers(), READY_RELEASE_MS);
  }

  private clearTimers(): void {
    if (this.readyTimer !== null) clearTimeout(this.readyTimer);
    if (this.maxWaitTimer !== null) clearTimeout(this.maxWaitTimer);
    this.readyTimer = null;
    this.maxWaitTimer = null;
  }

  private releaseTimers(): void {
    this.clearTimers();
    if (!this.covered) {
      void this.takeOffScreen();
      return;
    }
    if (this.closing || !this.launched || this.error !== null) {
      this.releaseCover();
      return;
    }
    this.covered = false;
    this.closing = true;
    this.stopPoll();
    l31CoverOff().catch(() => (this.closing = false));
  }

  private releaseCover(): void {
    if (!this.covered) return;
    this.covered = false;
    l31Release().catch(() => {});
  }

  private finishLoadView(reason: string | null): void {
    if (!this.coverView) return;
    this.clearTimers();
    if (reason !== null) {
      this.loadState = finishFailed(this.loadState, reason);
      crashParseLog(this.slug)
        .then((r) => {
          if (r && !r.f3c && r.culpritMod) {
            this.loadState = setCulprit(this.loadState, { mod: r.culpritMod, modId: r.culpritModId ?? null, errorKind: r.errorKind || 'ошибка загрузки' });
          }
        })
        .catch(() => {});
    }
    this.releaseCover();
  }

  /** The load view's back action. */
  coverBack(): void {
    if (this.covered) {
      this.releaseCover();
      if (this.launched && !this.closing && this.readyTimer === null) this.startPoll();
    } else {
      this.go(cardAddress(this.slug));
    }
  }

  coverMemory(): void {
    this.releaseCover();
    this.go(`${cardAddress(this.slug)}/settings`);
  }

  coverReport(): void {
    const q = new URLSearchParams({ slug: this.slug, code: 'CLIENT_CRASHED', during: '1' });
    const f = this.loadState.finished;
    if (f?.kind === 'failed' && f.reason) q.set('message', f.reason);
    this.go(`/error/crashed?${q.toString()}`);
  }

  /** The art the load view tries, the build's own menu art first. */
  get arts(): ArtCandidate[] {
    return artCandidates(this.artUrl, this.profile?.coverUrl ?? null);
  }

  coverFixMod(): void {
    requestFileVerify(this.slug).catch(() => {});
    this.go(cardAddress(this.slug));
    this.go(`/download/${encodeURIComponent(this.slug)}`);
  }

  // --- buttons ------------------------------------------------------------------------

  abort(): void {
    cancelLaunch().catch(() => {});
    this.go(cardAddress(this.slug));
  }

  back(): void {
    if (this.launched || this.ended) this.go(cardAddress(this.slug));
    else this.abort();
  }

  closeGame(): void {
    killMinecraft()
      .catch(() => {})
      .finally(() => this.go(cardAddress(this.slug)));
  }

  escape(): void {
    if (this.covered) this.coverBack();
    else if (this.launched) this.go(cardAddress(this.slug));
  }

  /** The launch is over without a game: nothing is left to abort. */
  get ended(): boolean {
    return this.error !== null || this.buildNotReady;
  }

  get banner() {
    return this.error === null ? null : bannerText(this.error);
  }

  /** The version label the load view shows. */
  get versionLabel(): string | null {
    if (this.buildVersion) return this.buildVersion;
    const builds = this.profile?.availableBuilds ?? [];
    return builds.length === 1 ? (builds[0]?.versionLabel ?? null) : null;
  }

  destroy(): void {
    this.destroyed = true;
    for (const off of this.offs) off();
    this.offs = [];
    this.stopPoll();
    this.clearTimers();
    this.artGen++;
    if (this.artUrl) URL.revokeObjectURL(this.artUrl);
    this.artUrl = null;
    if (this.covered) l31Release().catch(() => {});
  }
}
