// Pure rules that turn a failed launch or a crashed game into the interface's
// decisions: the kind of a launch error, the crash screen's address, the known
// cause and advice of an error output, the Forge early-window experiment and
// the remedy the crash screen offers first.

import type { DonePayload, EarlyWindowMode, EarlyWindowStatus } from '../native/types';

const AUTH_EXPIRED_MARKER = 'AUTH_EXPIRED:';
const STORAGE_DENIED_MARKER = 'STORAGE_DENIED:';

// ---------------------------------------------------------------------------
// Launch errors

export type LaunchErrorKind =
  | { kind: 'ignored' }
  | { kind: 'authExpired' }
  | { kind: 'storageDenied'; message: string }
  | { kind: 'buildUnavailable' }
  | { kind: 'noConnection'; message: string }
  | { kind: 'spawnFailed'; message: string }
  | { kind: 'banner'; message: string };

export function classifyLaunchError(text: string): LaunchErrorKind {
  if (text === 'CANCELLED') return { kind: 'ignored' };
  if (text.startsWith(AUTH_EXPIRED_MARKER)) return { kind: 'authExpired' };
  if (text.startsWith(STORAGE_DENIED_MARKER)) {
    return { kind: 'storageDenied', message: compactStorageText(text.slice(STORAGE_DENIED_MARKER.length).trim()) };
  }
  if (/Профиль сборки .* не настроен/.test(text) || /Стадия получение профиля сборки:.*\(HTTP 404\)/.test(text)) {
    return { kind: 'buildUnavailable' };
  }
  if (text.startsWith('network: ')) return { kind: 'noConnection', message: text };
  if (text.startsWith('spawn: ') || /^JRE для платформы .* не найден/.test(text)) {
    return { kind: 'spawnFailed', message: text };
  }
  return { kind: 'banner', message: text };
}

/** A storage-service refusal in a few words: file, HTTP status and code, request id. */
export function compactStorageText(text: string): string {
  const status = /\(HTTP (\d{3})\)/.exec(text)?.[1];
  const code = /<Code>([^<]{1,64})<\/Code>/.exec(text)?.[1];
  const requestId = /<RequestId>([^<…]{1,64})/.exec(text)?.[1];
  const address = /https?:\/\/\S+?(?=[\s):])/.exec(text)?.[0];
  if (status === undefined && code === undefined) {
    return text.length > 200 ? `${text.slice(0, 200)}…` : text;
  }
  const parts: string[] = [];
  if (address !== undefined) {
    const pieces = address.split('/');
    parts.push(`файл ${pieces[pieces.length - 1] ?? ''}`);
  }
  parts.push(['HTTP', status, code].filter((p) => p !== undefined).join(' '));
  if (requestId !== undefined) parts.push(`запрос ${requestId}`);
  return parts.join(', ');
}

// ---------------------------------------------------------------------------
// Crash address

export interface CrashAddressOptions {
  earlyWindowRolledBack?: boolean;
  duringLoad?: boolean;
}

function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

const present = <T>(v: T | null | undefined): v is T => v !== null && v !== undefined;
const nonEmpty = (v: string | null | undefined): v is string => typeof v === 'string' && v !== '';

export function crashAddress(slug: string, p: Partial<DonePayload>, options: CrashAddressOptions = {}): string {
  const q = new URLSearchParams();
  q.set('slug', slug);
  if (present(p.uptimeSec)) q.set('uptime', String(p.uptimeSec));
  if (nonEmpty(p.exitCode)) q.set('exitCode', p.exitCode);
  if (present(p.pid)) q.set('pid', String(p.pid));
  if (nonEmpty(p.errorMessage)) q.set('message', p.errorMessage);
  if (nonEmpty(p.errorCode)) q.set('code', p.errorCode);
  if (nonEmpty(p.stderrTail)) q.set('traceB64', base64Utf8(p.stderrTail));
  if (nonEmpty(p.crashFile)) q.set('crashFile', p.crashFile);
  if (present(p.shutdownSec)) q.set('shutdown', String(p.shutdownSec));
  if (nonEmpty(p.launchEnv)) q.set('env', p.launchEnv);
  if (options.earlyWindowRolledBack) q.set('earlyWindow', 'rolled-back');
  if (options.duringLoad) q.set('during', '1');
  return `/error/crashed?${q.toString()}`;
}

// ---------------------------------------------------------------------------
// Suspected mod

export function suspectedMod(lines: readonly string[]): string {
  const at = lines.findIndex((l) => l.startsWith('Suspected Mod'));
  if (at < 0) return '';
  const line = lines[at] ?? '';
  const colon = line.indexOf(':');
  let mod = colon < 0 ? '' : line.slice(colon + 1).trim();
  if (mod === 'NONE') return '';
  if (mod === '') mod = (lines[at + 1] ?? '').trim();
  return mod.length >= 1 && mod.length <= 300 ? mod : '';
}

// ---------------------------------------------------------------------------
// Graphics driver crashes

export type Vendor = 'AMD' | 'NVIDIA' | 'Intel' | '';

export interface DriverCrash {
  module: string;
  vendor: Vendor;
  closing: boolean;
}

const FRAME_RE = /#\s*Problematic frame:\s*\r?\n#\s+C\s+\[([^\]+\s]+)/;
const WINDOWS_DRIVER_RE =
  /^(?:atio6axx|atioglxx|atig6pxx|atig6txx|atiumd\w*|amdxc(?:64|32)|amdvlk(?:64|32)|nvoglv(?:64|32)|nvwgf2um\w*|nvd3dum\w*|ig\w*icd(?:64|32)|igvk(?:64|32)|igdusc(?:64|32)|igc(?:64|32)|opengl32)\.dll$/i;
const UNIX_DRIVER_RE = /^(?:libnvidia-[\w.-]+|libGLX_[\w.-]+|libvulkan_[\w.-]+|[\w-]+_dri)\.so/i;

function vendorOf(module: string): Vendor {
  if (/^(?:ati|amd)/i.test(module) || /radeon|amdgpu/i.test(module)) return 'AMD';
  if (/^nv|nvidia/i.test(module)) return 'NVIDIA';
  if (/^ig|iris|i965/i.test(module)) return 'Intel';
  return '';
}

export function driverCrash(text: string, closing = false): DriverCrash | null {
  const module = FRAME_RE.exec(text)?.[1];
  if (!module) return null;
  if (!WINDOWS_DRIVER_RE.test(module) && !UNIX_DRIVER_RE.test(module)) return null;
  return {
    module,
    vendor: vendorOf(module),
    closing: closing || /glfwDestroyWindow|glfwTerminate/.test(text)
  };
}

function earlyDisplayDriverCrash(text: string): boolean {
  const crash = driverCrash(text);
  return crash !== null && !crash.closing && /\bfml\.earlydisplay\./.test(text);
}

function windowCreationDriverCrash(text: string): boolean {
  const crash = driverCrash(text);
  return crash !== null && !crash.closing && /glfwCreateWindow/.test(text);
}

// ---------------------------------------------------------------------------
// Crash hints

export type CrashKind = 'f3c' | 'ram' | 'gpu' | 'oom' | 'exit' | 'agent' | 'hang' | 'java' | 'net' | 'files' | 'auth';

export interface CrashHint {
  kind: CrashKind;
  hint: string;
  remedy?: 'early-window';
}

const JRE_FOLDER = ['cache', 'jre', '…', 'bin'].join('\\');

function graphicsHint(text: string, closing: boolean): CrashHint | null {
  const crash = driverCrash(text, closing);
  if (crash) {
    const drv = crash.vendor ? `видеодрайвера ${crash.vendor}` : 'видеодрайвера';
    const fix = crash.vendor
      ? `Обнови драйвер ${crash.vendor} с сайта производителя; если он только что обновлялся — откати на предыдущую версию.`
      : 'Обнови драйвер видеокарты; если он только что обновлялся — откати на предыдущую версию.';
    if (!crash.closing && /\bfml\.earlydisplay\./.test(text)) {
      return {
        kind: 'gpu',
        remedy: 'early-window',
        hint: `Игра упала внутри ${drv} (${crash.module}), когда Forge открывал заставку загрузки — окно с полосой прогресса до окна самой игры. С некоторыми драйверами так бывает при каждом запуске. Лаунчер может выключить эту заставку и запустить игру заново: загрузка будет видна уже в окне игры. Если не поможет — вернём как было и подскажем, что делать дальше.`
      };
    }
    if (crash.vendor === 'Intel' && !crash.closing && /glLinkProgram|glCompileShader|glShaderSource/.test(text)) {
      return {
        kind: 'gpu',
        hint: `Игра упала при сборке шейдеров внутри драйвера встроенной видеокарты Intel (${crash.module}). Похоже на известную беду свежих драйверов Intel с шейдерами модов. Если в ноутбуке есть дискретная видеокарта — запусти игру на ней: в панели управления NVIDIA («Управление параметрами 3D» → «Предпочитаемый графический процессор») или в AMD Software выбери высокопроизводительный процессор, либо в Параметры Windows → Система → Дисплей → Графика добавь java.exe из папки лаунчера (${JRE_FOLDER}) и выбери «Высокая производительность». Если дискретной нет — откати драйвер Intel на предыдущую версию.`
      };
    }
    return {
      kind: 'gpu',
      hint: crash.closing
        ? `Игра упала внутри ${drv} (${crash.module}) уже при закрытии окна — прогресс не потерян. ${fix}`
        : `Игра упала внутри ${drv} (${crash.module}). ${fix}`
    };
  }
  if (/The driver does not appear to support OpenGL|Pixel format not accelerated|WGL_ARB_create_context|GLFW error 6554[23]/.test(text)) {
    return {
      kind: 'gpu',
      hint: 'Видеодрайвер не дал игре OpenGL. Обычно это старый драйвер или игра запустилась на встроенной видеокарте — обнови драйвер и перезапусти компьютер.'
    };
  }
  return null;
}

export interface CrashHintOptions {
  shutdown?: boolean;
  exitCode?: string | null;
}

const AGENT_PREMAIN = 'moe.yushi.authlibinjector.Premain';

export function crashHint(text: string | null | undefined, options: CrashHintOptions = {}): CrashHint | null {
  const t = text ?? '';
  const shutdown = options.shutdown === true;
  if (/Manually triggered debug crash/i.test(t)) {
    return {
      kind: 'f3c',
      hint: 'Это тестовый вылет: F3+C, удержанная 10 секунд, роняет игру нарочно — так снимают отчёт для разработчиков. Ничего не сломано, просто запусти игру снова.'
    };
  }
  if (
    /There is insufficient memory for the Java Runtime Environment|Native memory allocation \((?:malloc|mmap)\) failed|unable to create native thread|Could not reserve enough space for .*object heap|Cannot create worker GC thread/.test(
      t
    )
  ) {
    return {
      kind: 'ram',
      hint: 'Компьютеру не хватило памяти: Windows не выдала Java столько, сколько та просила (оперативная память плюс файл подкачки). Закрой браузер и другие тяжёлые программы. Проверь, что файл подкачки не отключён: «Дополнительные параметры системы» → «Быстродействие» → «Параметры» → «Дополнительно» → «Виртуальная память» → «Автоматически выбирать объём», и что на системном диске (обычно C:) свободно хотя бы 10 ГБ. Если сборке выделено больше половины памяти компьютера — уменьши выделенную память в настройках сборки.'
    };
  }
  if (t !== '') {
    const gpu = graphicsHint(t, shutdown);
    if (gpu) return gpu;
  }
  if (/java\.lang\.OutOfMemoryError|OutOfMemoryError: |Java heap space/.test(t)) {
    return { kind: 'oom', hint: 'Сборке не хватило памяти. Увеличь выделенную RAM в настройках сборки и запусти заново.' };
  }
  if (shutdown) {
    return {
      kind: 'exit',
      hint: 'Игра упала уже при закрытии, после выхода из мира. Прогресс на сервере хранится у сервера — при таком вылете он не теряется. Если повторяется при каждом выходе — обнови видеодрайвер.'
    };
  }
  if (
    t.includes(AGENT_PREMAIN) ||
    /processing of -javaagent failed|Failed to find Premain-Class|Error opening zip file or JAR manifest missing|agent library failed to init/.test(t)
  ) {
    return {
      kind: 'agent',
      hint: /UnsupportedClassVersionError/.test(t)
        ? 'Эта версия лаунчера не умеет запускать сборки на такой версии Java. Перезапусти лаунчер, чтобы он обновился, и запусти снова. Отчёт с подробностями о системе уже у нас.'
        : 'Java не смогла подключить модуль входа из папки лаунчера. Проверь, не блокирует ли антивирус папку Corvesta, и запусти снова. Отчёт с подробностями о системе уже у нас.'
    };
  }
  if ((options.exitCode ?? '').toUpperCase() === '0XCFFFFFFF') {
    return {
      kind: 'hang',
      hint: 'Игра перестала отвечать, и Windows её закрыла. Если это было на загрузке — дождись её: первый запуск большой сборки идёт несколько минут, окно в это время «не отвечает». Если зависает в игре — выдели сборке больше памяти или уменьши дальность прорисовки.'
    };
  }
  if (/UnsupportedClassVersionError|class file version|UnsupportedClassFormat/i.test(t)) {
    return { kind: 'java', hint: 'Установлена несовместимая версия Java. Удали старые JRE и поставь рекомендованную сборкой.' };
  }
  if (/\[authlib-injector\] \[ERROR\] Failed to fetch metadata/.test(t)) {
    return {
      kind: 'net',
      hint: 'Игра не смогла связаться с сервером входа Corvesta. Проверь интернет; если включены VPN, прокси или антивирус с проверкой HTTPS — попробуй без них.'
    };
  }
  if (/ConnectException|UnknownHostException|SocketTimeoutException|connection.*refused/i.test(t)) {
    return { kind: 'net', hint: 'Сборка не смогла дотянуться до сети. Проверь интернет и попробуй снова.' };
  }
  if (/UnsatisfiedLinkError|Could not load library|NoClassDefFoundError|ClassNotFoundException/i.test(t)) {
    return {
      kind: 'files',
      hint: 'Файлы сборки повреждены или скачались не полностью. Запусти ещё раз — лаунчер сверит хеши и докачает недостающее.'
    };
  }
  if (/AuthenticationException|invalid.*session.*token|Bad login|Forbidden Operation/i.test(t)) {
    return { kind: 'auth', hint: 'Сервер не принял вход. Выйди и войди в аккаунт заново.' };
  }
  return null;
}

/** The failure-report code of a crash: "CRASH_" and the upper-cased kind, or "CRASH_UNKNOWN". */
export function crashCode(hint: CrashHint | null): string {
  return hint ? `CRASH_${hint.kind.toUpperCase()}` : 'CRASH_UNKNOWN';
}

// ---------------------------------------------------------------------------
// Forge early-window experiment

export interface EarlyWindowInput {
  slug: string;
  launched: boolean;
  ok: boolean;
  uptimeSec: number | null;
  trace: string;
}

export type EarlyWindowDecision = 'pending' | 'rollback' | 'keep';

export interface EarlyWindowResult {
  before: EarlyWindowMode;
  after: EarlyWindowMode;
  rolledBack: boolean;
}

export function earlyWindowDecision(input: EarlyWindowInput, status: EarlyWindowStatus): EarlyWindowDecision {
  if (!input.launched || !status.trialSlug || input.slug !== status.trialSlug) return 'pending';
  const uptime = input.uptimeSec ?? 0;
  if (!input.ok && (earlyDisplayDriverCrash(input.trace) || (windowCreationDriverCrash(input.trace) && uptime < 180))) {
    return 'rollback';
  }
  if (uptime >= 180 || (input.ok && uptime >= 30)) return 'keep';
  return 'pending';
}

export interface EarlyWindowCommands {
  getStatus(): Promise<EarlyWindowStatus>;
  setMode(mode: EarlyWindowMode): Promise<void>;
}

export async function earlyWindowStep(input: EarlyWindowInput, cmds: EarlyWindowCommands): Promise<EarlyWindowResult> {
  const status = await cmds.getStatus();
  if (status.mode !== 'trial') return { before: status.mode, after: status.mode, rolledBack: false };
  const decision = earlyWindowDecision(input, status);
  if (decision === 'pending') return { before: 'trial', after: 'trial', rolledBack: false };
  const after: EarlyWindowMode = decision === 'rollback' ? 'failed' : 'kept';
  await cmds.setMode(after);
  return { before: 'trial', after, rolledBack: decision === 'rollback' };
}

export type EarlyWindowOffer = 'rolled-back' | 'offer' | 'failed-before' | null;

export function earlyWindowOfferState(hint: CrashHint | null, mode: EarlyWindowMode | null | undefined, rolledBack: boolean): EarlyWindowOffer {
  if (rolledBack) return 'rolled-back';
  if (hint?.remedy !== 'early-window') return null;
  if (mode === 'off') return 'offer';
  if (mode === 'failed') return 'failed-before';
  return null;
}

// ---------------------------------------------------------------------------
// Remedies and advice

export interface RemedyInput {
  culprit?: unknown;
  duringLoad?: unknown;
  confident?: unknown;
  splashOffer?: unknown;
  ramBumpable?: unknown;
  auth?: unknown;
}

export type Remedy = 'redownload' | 'splash' | 'ram' | 'relogin' | 'relaunch';

export function remedy(r: RemedyInput): Remedy {
  if (r.culprit && (r.duringLoad || !r.confident)) return 'redownload';
  if (r.splashOffer) return 'splash';
  if (r.ramBumpable) return 'ram';
  if (r.auth) return 'relogin';
  return 'relaunch';
}

const VENDOR_SITES = {
  AMD: 'amd.com/support',
  NVIDIA: 'nvidia.com/drivers',
  Intel: 'intel.com/support'
} as const;

/** Advice for a `Vendor`; any other text gets the general advice. */
export function driverAdvice(vendor: string | null | undefined): string[] {
  let first: string;
  switch (vendor) {
    case 'AMD':
      first = `Переустанови драйвер начисто: скачай AMD Cleanup Utility на ${VENDOR_SITES.AMD}, удали им драйвер, перезагрузи компьютер и поставь свежий AMD Software: Adrenalin Edition с ${VENDOR_SITES.AMD} — не через Центр обновления Windows.`;
      break;
    case 'NVIDIA':
      first = `Переустанови драйвер начисто: удали его программой DDU (Display Driver Uninstaller), перезагрузи компьютер и поставь свежий драйвер с ${VENDOR_SITES.NVIDIA}.`;
      break;
    case 'Intel':
      first = `Поставь свежий драйвер с ${VENDOR_SITES.Intel} через Intel Driver & Support Assistant. Если в ноутбуке есть дискретная видеокарта — запусти игру на ней.`;
      break;
    default:
      first = 'Переустанови драйвер видеокарты начисто и поставь свежий с сайта производителя.';
  }
  return [
    first,
    'Если вылеты начались после обновления драйвера — поставь предыдущую версию.',
    'Закрой программы, которые рисуют поверх игр: оверлей Discord, MSI Afterburner и RivaTuner, OBS, оверлей самого драйвера.',
    'Не помогло — напиши в Discord #bugs: отчёт об этом вылете у нас уже есть.'
  ];
}
