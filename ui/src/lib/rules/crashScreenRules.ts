// Pure rules of the crash screen: what its address says, how the known causes
// are presented, which remedy comes first, and the report text the player
// copies, saves or sends.

import type { CrashHint, DriverCrash, EarlyWindowOffer, Remedy } from './crashClassification';
import { clampRamMb, launchRamMb, recommendedRamGb } from './memory';
import { DISCORD_INVITE, siteUrl } from './site';
import { maskTokens } from './tokenMask';
import type { CrashParseResult, FailureReport, RamBudget, ServerProfile } from '../native/types';

// --- the address ----------------------------------------------------------------

export interface CrashQuery {
  slug: string;
  code: string;
  message: string;
  uptime: number;
  exitCode: string;
  /** The exit code parameter as it came, null when absent. */
  exitCodeParam: string | null;
  pid: number;
  crashFile: string;
  shutdown: number | null;
  env: string;
  during: boolean;
  trace: string;
  earlyWindowRolledBack: boolean;
}

function integer(text: string | null): number | null {
  if (text === null) return null;
  const t = text.trim();
  return /^[+-]?\d+$/.test(t) ? Number(t) : null;
}

/** Standard base64 of UTF-8 bytes back to text; anything that does not decode gives "". */
export function decodeTrace(b64: string | null): string {
  if (!b64) return '';
  try {
    const binary = atob(b64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return '';
  }
}

export function readCrashQuery(q: URLSearchParams): CrashQuery {
  return {
    slug: q.get('slug') ?? '',
    code: q.get('code') ?? 'CLIENT_CRASHED',
    message: q.get('message') ?? '',
    uptime: integer(q.get('uptime')) ?? 0,
    exitCode: q.get('exitCode') ?? '—',
    exitCodeParam: q.get('exitCode'),
    pid: integer(q.get('pid')) ?? 0,
    crashFile: q.get('crashFile') ?? '',
    shutdown: integer(q.get('shutdown')),
    env: q.get('env') ?? '',
    during: q.get('during') === '1',
    trace: decodeTrace(q.get('traceB64')),
    earlyWindowRolledBack: q.get('earlyWindow') === 'rolled-back'
  };
}

export function traceLines(trace: string): string[] {
  return trace === '' ? [] : trace.split('\n');
}

// --- texts ------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, '0');

export function uptimeText(seconds: number): string {
  if (!(seconds > 0)) return '—';
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  if (h > 0) return `${h}ч ${two(m)}м ${two(s)}с`;
  if (m > 0) return `${m}м ${two(s)}с`;
  return `${s}с`;
}

export function titleByCode(code: string): string {
  switch (code) {
    case 'CLIENT_CRASHED':
      return 'Игра вылетела';
    case 'SPAWN_FAILED':
      return 'Не удалось запустить игру';
    case 'JAVA_NOT_FOUND':
      return 'Не найдена Java';
    default:
      return 'Запуск не удался';
  }
}

// --- presentation of a known cause --------------------------------------------------

export interface Presentation {
  codeTag: string;
  titleBefore: string;
  titleAccent: string;
  titleAfter: string;
  footHint: string;
  footLink: { href: string; label: string } | null;
}

const discord = { href: DISCORD_INVITE, label: 'Discord →' };
const site = (path: string, label: string) => ({ href: siteUrl(path), label });

const KIND_RECORDS: Record<CrashHint['kind'], Presentation> = {
  oom: {
    codeTag: 'CRASH · java.lang.OutOfMemoryError',
    titleBefore: 'Сборке не ',
    titleAccent: 'хватило памяти',
    titleAfter: '',
    footHint: 'если поднимали RAM и краш повторяется — пиши в Discord #bugs',
    footLink: discord
  },
  gpu: {
    codeTag: 'CRASH · GLFW · GL_DEVICE_LOST',
    titleBefore: '',
    titleAccent: 'Видеодрайвер',
    titleAfter: ' разорвал контекст',
    footHint: 'часто чинится одним рестартом ОС',
    footLink: site('/help/gpu', 'Гайд по драйверам →')
  },
  java: {
    codeTag: 'CRASH · UnsupportedClassVersionError',
    titleBefore: 'Установлена ',
    titleAccent: 'несовместимая',
    titleAfter: ' версия Java',
    footHint: 'сборки 1.20.1+ требуют Java 21 · лаунчер ставит её в свою папку, системную не трогает',
    footLink: site('/help/java', 'FAQ · версии Java →')
  },
  net: {
    codeTag: 'CRASH · java.net.ConnectException',
    titleBefore: 'Сборка не ',
    titleAccent: 'дотянулась',
    titleAfter: ' до сети',
    footHint: 'если у других всё работает — почти всегда дело в VPN или провайдере',
    footLink: site('/status', 'Status →')
  },
  files: {
    codeTag: 'CRASH · ZipException · checksum mismatch',
    titleBefore: 'Файлы сборки ',
    titleAccent: 'повреждены',
    titleAfter: '',
    footHint: 'не удаляй папку сборки — лаунчер сам всё починит',
    footLink: site('/help/files', 'FAQ · повреждённые файлы →')
  },
  ram: {
    codeTag: 'CRASH · Native memory allocation failed',
    titleBefore: 'Не хватило ',
    titleAccent: 'оперативной памяти',
    titleAfter: ' компьютера',
    footHint: 'Java берёт у Windows больше, чем выделено сборке · закрой браузер и тяжёлые программы',
    footLink: null
  },
  exit: {
    codeTag: 'CRASH · при закрытии',
    titleBefore: 'Игра упала ',
    titleAccent: 'при закрытии',
    titleAfter: '',
    footHint: 'прогресс на сервере хранится у сервера — такой вылет его не трогает',
    footLink: null
  },
  agent: {
    codeTag: 'CRASH · javaagent · Premain',
    titleBefore: 'Java не ',
    titleAccent: 'подключила',
    titleAfter: ' модуль входа',
    footHint: 'если повторяется — пиши в Discord #bugs, отчёт с признаками системы уже у нас',
    footLink: discord
  },
  hang: {
    codeTag: 'CRASH · EXIT 0xCFFFFFFF · не отвечает',
    titleBefore: 'Игра ',
    titleAccent: 'зависла',
    titleAfter: ' и была закрыта',
    footHint: 'первая загрузка большой сборки идёт несколько минут — окно в это время «не отвечает»',
    footLink: null
  },
  f3c: {
    codeTag: 'CRASH · F3+C · тестовый вылет',
    titleBefore: 'Тестовый вылет ',
    titleAccent: 'по F3+C',
    titleAfter: '',
    footHint: 'клавиша F3+C, удержанная 10 секунд, роняет игру нарочно — ничего не сломано',
    footLink: null
  },
  auth: {
    codeTag: 'CRASH · AuthFailedException · 401',
    titleBefore: 'Сервер не ',
    titleAccent: 'принял',
    titleAfter: ' вход',
    footHint: 'обычно лечится за 10 секунд — перезайти и запустить снова',
    footLink: site('/profile', 'Безопасность аккаунта →')
  }
};

function offerRecord(offer: Exclude<EarlyWindowOffer, null>, driver: DriverCrash | null): Presentation {
  const module = driver?.module ?? 'видеодрайвер';
  const fellOnSplash = {
    codeTag: `CRASH · ${module} · заставка загрузки`,
    titleBefore: 'Драйвер ',
    titleAccent: 'упал на заставке',
    titleAfter: ' загрузки'
  };
  switch (offer) {
    case 'rolled-back':
      return {
        codeTag: `CRASH · ${module} · без заставки`,
        titleBefore: 'Без заставки ',
        titleAccent: 'не помогло',
        titleAfter: '',
        footHint: 'заставку вернули как было · после смены драйвера просто запусти снова',
        footLink: discord
      };
    case 'failed-before':
      return {
        ...fellOnSplash,
        footHint: 'если сменил драйвер — можно ещё раз попробовать без заставки',
        footLink: discord
      };
    case 'offer':
      return { ...fellOnSplash, footHint: 'заставку можно вернуть в настройках лаунчера', footLink: null };
  }
}

export function presentation(hint: CrashHint | null, offer: EarlyWindowOffer, driver: DriverCrash | null): Presentation | null {
  if (offer) return offerRecord(offer, driver);
  if (hint) return KIND_RECORDS[hint.kind];
  return null;
}

/** The code tag without a known cause: the code and the exit code unless it is unknown. */
export function plainCodeTag(code: string, exitCode: string): string {
  return exitCode === '—' ? code : `${code} · EXIT ${exitCode}`;
}

// --- culprit, memory and remedy --------------------------------------------------------

export interface CrashCulprit {
  mod: string;
  errorKind: string;
}

export function crashCulprit(hint: CrashHint | null, parse: CrashParseResult | null): CrashCulprit | null {
  if (hint?.kind === 'f3c' || !parse || parse.f3c || !parse.culpritMod) return null;
  return { mod: parse.culpritMod, errorKind: parse.errorKind ?? 'ошибка загрузки' };
}

export function culpritTooltip(parse: CrashParseResult, errorKind: string): string {
  const loader = parse.loader || 'загрузчика';
  const what = parse.culpritModId !== null && parse.culpritModId !== undefined ? 'моде' : 'файле мода';
  return `Почему решили: журнал ${loader} остановился на этом ${what} — ${errorKind} при загрузке`;
}

export function stageNote(during: boolean, parse: CrashParseResult | null): string {
  return during && parse?.stageHint ? `Загрузка остановилась на этапе «${parse.stageHint}».` : '';
}

export function isMemoryKind(hint: CrashHint | null): boolean {
  return hint?.kind === 'oom' || hint?.kind === 'ram';
}

export interface CrashMemory {
  currentGb: number;
  raisedGb: number;
  bumpable: boolean;
}

export function crashMemory(storedRamGb: unknown, profile: ServerProfile | null, budget: RamBudget | null): CrashMemory {
  const currentMb = launchRamMb(storedRamGb, recommendedRamGb(profile), profile?.minRamMb ?? null);
  const currentGb = currentMb / 1024;
  const raisedGb = clampRamMb((currentGb + 2) * 1024, budget) / 1024;
  return { currentGb, raisedGb, bumpable: raisedGb > currentGb };
}

export type PrimaryButton =
  | { action: 'redownload'; label: string; icon: 'download' }
  | { action: 'splash'; label: string; needsSlug: true }
  | { action: 'ram'; label: string }
  | { action: 'relogin'; label: string }
  | { action: 'relaunch'; label: string; needsSlug: true };

export interface PrimaryInput {
  remedy: Remedy;
  culprit: CrashCulprit | null;
  offer: EarlyWindowOffer;
  hint: CrashHint | null;
  memory: CrashMemory;
  busy: boolean;
  raisedText: string;
}

export function primaryButton(i: PrimaryInput): PrimaryButton {
  if (i.remedy === 'redownload' && i.culprit) return { action: 'redownload', label: `Скачать ${i.culprit.mod} заново и перезапустить`, icon: 'download' };
  if (i.offer === 'offer') return { action: 'splash', label: i.busy ? 'Выключаем…' : 'Выключить заставку и запустить', needsSlug: true };
  if (i.hint?.kind === 'oom' && i.memory.bumpable) return { action: 'ram', label: `Поднять память до ${i.raisedText} и запустить` };
  if (i.hint?.kind === 'auth') return { action: 'relogin', label: 'Перезайти в аккаунт' };
  if (i.hint?.kind === 'files') return { action: 'relaunch', label: 'Проверить и докачать', needsSlug: true };
  return { action: 'relaunch', label: 'Запустить снова', needsSlug: true };
}

// --- report text ------------------------------------------------------------------------

const REPORT_RULE = '-'.repeat(36);

export interface ReportInput {
  query: CrashQuery;
  suspected: string;
  parse: CrashParseResult | null;
}

export function crashReportText({ query: q, suspected, parse }: ReportInput, now: Date): string {
  const lines = traceLines(q.trace);
  const out = [
    'Corvesta Launcher — crash report',
    REPORT_RULE,
    `Когда:   ${now.toISOString()}`,
    `Сборка:  ${q.slug || '—'}`,
    `Код:     ${q.code}`,
    `Exit:    ${q.exitCode}`,
    `Uptime:  ${uptimeText(q.uptime)}`,
    `PID:     ${q.pid > 0 ? q.pid : '—'}`
  ];
  if (q.crashFile) out.push(`Файл:    ${q.crashFile}`);
  if (suspected) out.push(`Мод (по версии Forge): ${suspected}`);
  if (parse?.culpritMod) {
    let line = `Мод (по latest.log): ${parse.culpritMod}`;
    if (parse.culpritModId) line += ` (${parse.culpritModId})`;
    if (parse.errorKind) line += ` — ${parse.errorKind}`;
    out.push(line);
  }
  if (parse?.stageHint) out.push(`Этап:   ${parse.stageHint}`);
  if (q.shutdown !== null) out.push(`Выход:   упала через ${q.shutdown} с после «Stopping!»`);
  if (q.env) out.push(`Окружение: ${q.env}`);
  out.push('Сообщение лаунчера:', `  ${q.message || '—'}`, '');
  out.push(q.crashFile ? `Отчёт игры (${lines.length} строк, список модов вырезан):` : `Вывод клиента (последние ${lines.length} строк):`);
  out.push(REPORT_RULE, q.trace || '(пусто)');
  return out.join('\n');
}

/** The text the player copies, saves or sends: the report with its tokens masked. */
export function sharedReportText(input: ReportInput, now: Date): string {
  return maskTokens(crashReportText(input, now));
}

export function saveFileName(slug: string, now: Date): string {
  const time = now.toISOString().slice(0, 19).replace(/[:T]/g, '-');
  return `corvesta-crash-${slug || 'unknown'}-${time}.txt`;
}

export function playerReport(text: string, during: boolean, slug: string, username: string | null): FailureReport | null {
  const detail = maskTokens(text.trim());
  if (detail === '') return null;
  return {
    stage: 'CRASH',
    code: 'PLAYER_REPORT',
    phase: null,
    message: `отчёт о вылете по кнопке «Сообщить»${during ? ' · во время загрузки' : ' · в игре'}`,
    detail,
    serverSlug: slug || null,
    claimedUsername: username
  };
}

export const SEND_ITEMS = [
  'журнал игры или отчёт о вылете — что игра успела написать',
  'виновника из журнала загрузчика, если он нашелся',
  'версию лаунчера и сборки, код выхода и время работы',
  'без паролей и токенов — они вытираются из текста отчёта'
] as const;

export function duringLead(stageNoteText: string): string {
  return `Игра закрылась до главного меню — до игровой сессии дело не дошло. ${stageNoteText} Попробуй запустить снова; если повторится — отчёт ниже подскажет, в чём дело.`.replace(
    /\s+/g,
    ' '
  );
}

export function driverLead(offer: 'rolled-back' | 'failed-before', driver: DriverCrash | null): string {
  const drv = driver?.vendor ? `драйвер ${driver.vendor}` : 'видеодрайвер';
  return offer === 'rolled-back'
    ? `Мы выключали заставку загрузки Forge, но ${drv} упал и на окне самой игры — значит, дело в драйвере. Заставку вернули как было. Что делать дальше:`
    : `Выключать заставку уже пробовали — не помогло: ${drv} падает и на окне самой игры. Что делать дальше:`;
}

/** Whether the Enter key belongs to the element it was pressed on rather than to the screen. */
export function enterBelongsToTarget(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  return el?.closest('button, input, summary, a, textarea, [role="switch"]') != null;
}
