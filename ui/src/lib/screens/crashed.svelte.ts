// One visit of the crash screen: reads the address, asks the native side what
// it knows about the machine and the game's log, and runs the remedies and the
// report actions the player picks.

import { errorText } from '../native/bridge';
import { copyText } from '../dom/clipboard';
import { crashParseLog, earlyWindowSetMode, earlyWindowStatus, openCrashReportsDir, ramBudget, reportFailure, requestFileVerify } from '../native/commands';
import {
  crashHint,
  driverAdvice,
  driverCrash,
  earlyWindowOfferState,
  remedy,
  suspectedMod,
  type CrashHint,
  type DriverCrash,
  type EarlyWindowOffer,
  type Remedy
} from '../rules/crashClassification';
import {
  crashCulprit,
  crashMemory,
  enterBelongsToTarget,
  isMemoryKind,
  playerReport,
  presentation,
  primaryButton,
  readCrashQuery,
  saveFileName,
  sharedReportText,
  stageNote,
  traceLines,
  type CrashCulprit,
  type CrashMemory,
  type CrashQuery,
  type Presentation,
  type PrimaryButton
} from '../rules/crashScreenRules';
import { CopyMark, FileSaveMark, type CopyState } from './flash.svelte';
import { formatRamGb } from '../rules/memory';
import { profiles } from '../stores/profiles.svelte';
import { modpackKey } from '../rules/serverSettingsRules';
import { session } from '../stores/session.svelte';
import { readKey, writeKey } from '../stores/storage';
import type { CrashParseResult, EarlyWindowMode, RamBudget, ServerProfile } from '../native/types';

const OBJECT_URL_RELEASE_MS = 1000;

export type SendState = 'idle' | 'sending' | 'sent' | 'error';

function readModpack(slug: string): Record<string, unknown> {
  try {
    const v = JSON.parse(readKey(modpackKey(slug)) ?? '') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export class CrashScreen {
  readonly q: CrashQuery;
  readonly traceLines: string[];
  readonly hint: CrashHint | null;
  readonly suspected: string;
  readonly driver: DriverCrash | null;

  budget = $state<RamBudget | null>(null);
  earlyMode = $state<EarlyWindowMode | null>(null);
  parse = $state<CrashParseResult | null>(null);

  detailsOpen = $state(false);
  earlyBusy = $state(false);
  earlyError = $state('');
  folderError = $state('');
  sendState = $state<SendState>('idle');
  listOpen = $state(false);
  /** How the last "Сохранить .txt" ended: where the desktop shell saved the file, or why not. */
  readonly saveMark = new FileSaveMark();

  get copyState(): CopyState {
    return this.copyMark.value;
  }

  private destroyed = false;
  private readonly onDownload = (e: Event) => {
    const d = (e as CustomEvent<{ ok?: boolean; path?: string; error?: string }>).detail;
    if (!d || this.destroyed) return;
    if (d.ok && d.path) this.saveMark.saved(d.path);
    else this.saveMark.failed(d.error ?? 'Не удалось сохранить файл');
  };
  private readonly copyMark = new CopyMark();
  private readonly navigate: (path: string) => void;
  private readonly now: () => Date;

  constructor(params: URLSearchParams, navigate: (path: string) => void, now: () => Date = () => new Date()) {
    this.q = readCrashQuery(params);
    this.navigate = navigate;
    this.now = now;
    this.traceLines = traceLines(this.q.trace);
    this.hint = crashHint(this.q.trace, { shutdown: this.q.shutdown !== null, exitCode: this.q.exitCodeParam ?? undefined });
    this.suspected = suspectedMod(this.traceLines);
    this.driver = driverCrash(this.q.trace);
  }

  get profile(): ServerProfile | null {
    return this.q.slug ? profiles.profile(this.q.slug) : null;
  }

  /** Asks the native side once; every answer is optional. */
  start(): void {
    // The desktop shell reports each saved download with this event.
    window.addEventListener('corvesta-download', this.onDownload);
    const slug = this.q.slug;
    if (slug) profiles.loadProfile(slug);
    ramBudget().then(
      (b) => !this.destroyed && (this.budget = b),
      () => {}
    );
    earlyWindowStatus().then(
      (s) => !this.destroyed && (this.earlyMode = s?.mode ?? null),
      () => {}
    );
    if (slug && this.q.code === 'CLIENT_CRASHED') {
      crashParseLog(slug, this.q.trace || null).then(
        (r) => !this.destroyed && (this.parse = r ?? null),
        () => {}
      );
    }
  }

  destroy(): void {
    this.destroyed = true;
    window.removeEventListener('corvesta-download', this.onDownload);
    this.copyMark.stop();
    this.saveMark.stop();
  }

  private go(path: string): void {
    if (!this.destroyed) this.navigate(path);
  }

  private get slugPart(): string {
    return encodeURIComponent(this.q.slug);
  }

  // --- derived --------------------------------------------------------------------

  get offer(): EarlyWindowOffer {
    return earlyWindowOfferState(this.hint, this.earlyMode, this.q.earlyWindowRolledBack);
  }

  get culprit(): CrashCulprit | null {
    return crashCulprit(this.hint, this.parse);
  }

  get stageNote(): string {
    return stageNote(this.q.during, this.parse);
  }

  get memoryKind(): boolean {
    return isMemoryKind(this.hint);
  }

  get memory(): CrashMemory {
    return crashMemory(readModpack(this.q.slug).ramGb, this.profile, this.budget);
  }

  get raisedText(): string {
    return formatRamGb(this.memory.raisedGb * 1024);
  }

  get remedy(): Remedy {
    return remedy({
      culprit: this.culprit !== null,
      duringLoad: this.q.during,
      confident: this.hint !== null && this.hint.kind !== 'files',
      splashOffer: this.offer === 'offer',
      ramBumpable: this.hint?.kind === 'oom' && this.memory.bumpable,
      auth: this.hint?.kind === 'auth'
    });
  }

  get primary(): PrimaryButton {
    return primaryButton({
      remedy: this.remedy,
      culprit: this.culprit,
      offer: this.offer,
      hint: this.hint,
      memory: this.memory,
      busy: this.earlyBusy,
      raisedText: this.raisedText
    });
  }

  get record(): Presentation | null {
    return presentation(this.hint, this.offer, this.driver);
  }

  get driverSteps(): string[] {
    return driverAdvice(this.driver?.vendor ?? '');
  }

  /** The memory hint under an "oom" advice when the memory cannot be raised. */
  get memoryLimitText(): string {
    if (this.hint?.kind !== 'oom' || this.memory.bumpable || !this.budget) return '';
    return `Больше ${this.raisedText} этот компьютер игре не отдаст. Уменьши дальность прорисовки и закрой браузер и другие тяжёлые программы.`;
  }

  reportText(): string {
    return sharedReportText({ query: this.q, suspected: this.suspected, parse: this.parse }, this.now());
  }

  // --- actions ------------------------------------------------------------------------

  relaunch(): void {
    if (this.q.slug) this.go(`/download/${this.slugPart}`);
  }

  async redownload(): Promise<void> {
    if (!this.q.slug) return;
    await requestFileVerify(this.q.slug).catch(() => {});
    this.go(`/download/${this.slugPart}`);
  }

  async splash(): Promise<void> {
    if (!this.q.slug || this.earlyBusy) return;
    this.earlyBusy = true;
    this.earlyError = '';
    try {
      await earlyWindowSetMode('trial');
      this.go(`/download/${this.slugPart}`);
    } catch (e) {
      this.earlyError = `Не удалось выключить заставку: ${errorText(e)}`;
    } finally {
      this.earlyBusy = false;
    }
  }

  ram(): void {
    if (!this.q.slug) return;
    const record = readModpack(this.q.slug);
    record.ramGb = this.memory.raisedGb;
    writeKey(modpackKey(this.q.slug), JSON.stringify(record));
    this.go(`/download/${this.slugPart}`);
  }

  relogin(): void {
    this.go('/');
  }

  back(): void {
    this.go(this.q.slug ? `/card/${this.slugPart}` : '/catalog');
  }

  openLog(): void {
    this.go('/debug');
  }

  buildSettings(): void {
    if (this.q.slug) this.go(`/card/${this.slugPart}/settings`);
  }

  async openFolder(): Promise<void> {
    this.folderError = '';
    try {
      await openCrashReportsDir(this.q.slug);
    } catch (e) {
      if (!this.destroyed) this.folderError = errorText(e);
    }
  }

  runPrimary(): Promise<void> | void {
    switch (this.remedy) {
      case 'redownload':
        return this.redownload();
      case 'splash':
        return this.splash();
      case 'ram':
        return this.ram();
      case 'relogin':
        return this.relogin();
      default:
        return this.relaunch();
    }
  }

  /** The window's Enter key. */
  onKey(e: KeyboardEvent): void {
    if (e.key !== 'Enter' || e.repeat || enterBelongsToTarget(e.target) || !this.q.slug) return;
    e.preventDefault();
    void this.runPrimary();
  }

  async copy(): Promise<void> {
    const ok = await copyText(this.reportText());
    if (!this.destroyed) this.copyMark.mark(ok);
  }

  save(): void {
    const blob = new Blob([this.reportText()], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = saveFileName(this.q.slug, this.now());
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_RELEASE_MS);
  }

  async send(): Promise<void> {
    if (this.sendState === 'sending' || this.sendState === 'sent') return;
    const user = session.user;
    const report = playerReport(this.reportText(), this.q.during, this.q.slug, user?.username ?? null);
    if (!report) {
      this.sendState = 'error';
      return;
    }
    this.sendState = 'sending';
    try {
      await reportFailure(report, user?.accessToken);
      this.sendState = 'sent';
    } catch {
      this.sendState = 'error';
    }
  }
}
