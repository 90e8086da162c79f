// The demo fake network for the Play roads: tests/fixtures/demo/prepare.sh writes a small build
// whose client is the test game, and a build/bin/fakenet child serves it on 127.0.0.1. Extra
// routes go after the fixture's own, so they answer first (the newest matching route wins).

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { COMMAND_SHELL, UI_DIR } from './harness';
import { FAKENET_CTL } from './fakenet';

export const FAKENET = process.env.CORVESTA_FAKENET ?? join(dirname(FAKENET_CTL), 'fakenet');
/** The build puts the test game's jar beside bin/: build/testgame/testgame.jar. */
export const TESTGAME_JAR = process.env.CORVESTA_TESTGAME_JAR ?? resolve(dirname(COMMAND_SHELL), '../testgame/testgame.jar');
const PREPARE = resolve(UI_DIR, '../tests/fixtures/demo/prepare.sh');

export interface DemoRoute {
  method?: string;
  path: string;
  /** A fixture file (relative to the prepared folder) answered as bytes. */
  file?: string;
  status?: number;
  body?: string;
  delayMs?: number;
}

interface Manifest {
  files: { path: string; url: string; sha256Hex: string }[];
}

export interface SeenRequest {
  method: string;
  path: string;
  body: string;
}

export class DemoNetwork {
  origin = '';
  /** Requests to the recorded routes (the failure reports), in arrival order. */
  readonly requests: SeenRequest[] = [];
  readonly dir = mkdtempSync(join(tmpdir(), 'cv-ui-demo-'));
  private child: ChildProcess | null = null;
  private exited: Promise<void> = Promise.resolve();

  /** Missing parts of the road, named in the failure. */
  static missing(): string | null {
    if (!existsSync(FAKENET)) return `fakenet not found at ${FAKENET}`;
    if (!existsSync(TESTGAME_JAR)) return `the test game jar not found at ${TESTGAME_JAR}`;
    return null;
  }

  /** Prepares the fixture; `extra` adds routes on top of it (see `manifest` for file paths). */
  async start(extra: (net: DemoNetwork) => DemoRoute[] = () => []): Promise<this> {
    const out = join(this.dir, 'net');
    await new Promise<void>((ok, fail) => {
      const p = spawn('bash', [PREPARE, out, TESTGAME_JAR], { stdio: ['ignore', 'ignore', 'pipe'] });
      const err: Buffer[] = [];
      p.stderr?.on('data', (c: Buffer) => err.push(c));
      p.once('error', fail);
      p.once('exit', (code) => (code === 0 ? ok() : fail(new Error(`prepare.sh failed (${code}): ${Buffer.concat(err).toString()}`))));
    });
    const configPath = join(out, 'fakenet.json');
    const config = JSON.parse(readFileSync(configPath, 'utf8')) as { servers: { routes: unknown[] }[] };
    config.servers[0]!.routes.push(...extra(this).map((r) => ({ method: 'GET', ...r })));
    writeFileSync(configPath, JSON.stringify(config));

    const child = spawn(FAKENET, ['--config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = new Promise((ok) => child.once('exit', () => ok()));
    const stderr: string[] = [];
    createInterface({ input: child.stderr }).on('line', (l) => stderr.push(l));
    const lines = createInterface({ input: child.stdout });
    this.origin = await new Promise<string>((ok, fail) => {
      child.once('error', fail);
      child.once('exit', (code) => fail(new Error(`fakenet exited (${code}): ${stderr.join('\n')}`)));
      lines.on('line', (l) => {
        const msg = JSON.parse(l) as { name?: string; origin?: string; request?: SeenRequest };
        if (msg.request) this.requests.push(msg.request);
        else if (msg.name === 'api' && msg.origin) ok(msg.origin);
      });
    });
    return this;
  }

  /** The build's file list as the fixture serves it. */
  manifest(): Manifest {
    return JSON.parse(readFileSync(join(this.dir, 'net/api/manifest.json'), 'utf8')) as Manifest;
  }

  /** A route that answers one of the build's files late (by its game-folder path). */
  slowFile(path: string, delayMs: number): DemoRoute {
    const f = this.manifest().files.find((x) => x.path === path);
    if (!f) throw new Error(`no ${path} in the demo build`);
    return { path: f.url, file: `files/${f.sha256Hex}`, delayMs };
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
