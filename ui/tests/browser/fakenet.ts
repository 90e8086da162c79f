// Runs build/bin/fakenet with a configuration written for one test and gives
// its origins; the launcher's core reaches it through CORVESTA_LAUNCHER_BACKEND_URL.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { UI_DIR } from './harness';

export const FAKENET = process.env.CORVESTA_FAKENET ?? resolve(UI_DIR, '../build/bin/fakenet');

export interface Route {
  method?: string;
  path?: string;
  prefix?: string;
  status?: number;
  json?: unknown;
  body?: string;
  delayMs?: number;
}

export interface FakeServer {
  name: string;
  tls?: boolean;
  routes?: Route[];
}

export class Fakenet {
  readonly origins = new Map<string, string>();
  private child: ChildProcess | null = null;
  private readonly dir: string;

  private constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'cv-fakenet-'));
  }

  static available(): boolean {
    return existsSync(FAKENET);
  }

  static async start(servers: FakeServer[]): Promise<Fakenet> {
    const net = new Fakenet();
    const config = join(net.dir, 'fakenet.json');
    writeFileSync(config, JSON.stringify({ servers: servers.map((s) => ({ tls: false, ...s })) }));
    const child = spawn(FAKENET, ['--config', config], { stdio: ['ignore', 'pipe', 'inherit'] });
    net.child = child;
    const lines = createInterface({ input: child.stdout! });
    await new Promise<void>((ok, fail) => {
      const timer = setTimeout(() => fail(new Error('fakenet did not start')), 15_000);
      lines.on('line', (line) => {
        try {
          const msg = JSON.parse(line) as { name?: string; origin?: string };
          if (msg.name && msg.origin) net.origins.set(msg.name, msg.origin);
        } catch {
          return;
        }
        if (net.origins.size === servers.length) {
          clearTimeout(timer);
          ok();
        }
      });
      child.once('exit', (code) => fail(new Error(`fakenet exited (${code})`)));
    });
    return net;
  }

  origin(name = 'api'): string {
    const o = this.origins.get(name);
    if (!o) throw new Error(`no fake server ${name}`);
    return o;
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const gone = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await gone;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** A catalog item as the backend sends it. */
export function catalogItem(slug: string, over: Record<string, unknown> = {}): Record<string, unknown> {
  return { slug, name: slug.toUpperCase(), mcVersion: '1.20.1', loader: 'Forge', online: 3, max: 50, tps: 19.8, hasBuild: true, ...over };
}
