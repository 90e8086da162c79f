// Runs the browser tests when their parts exist; otherwise says what is missing and skips.
import { spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const shell = process.env.CORVESTA_COMMAND_SHELL ?? resolve(uiDir, '../build/bin/command-shell');
const chromium = process.env.CORVESTA_CHROMIUM ?? '/usr/bin/chromium';
const fakenet = process.env.CORVESTA_FAKENET_CTL ?? resolve(uiDir, '../build/bin/fakenet-ctl');

function executable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

const missing = [];
if (!executable(shell)) missing.push(`command-shell not found at ${shell} (build it: cmake --build build, or set CORVESTA_COMMAND_SHELL)`);
if (!executable(fakenet)) missing.push(`fakenet-ctl not found at ${fakenet} (build it: cmake --build build, or set CORVESTA_FAKENET_CTL)`);
if (!executable(chromium)) missing.push(`Chromium not found at ${chromium} (scripts/install-deps.sh test installs it, or set CORVESTA_CHROMIUM)`);
if (missing.length > 0) {
  console.log('browser tests skipped:');
  for (const m of missing) console.log(`  - ${m}`);
  process.exit(0);
}

if (!existsSync(join(uiDir, 'dist', 'index.html'))) {
  console.log('browser tests: ui/dist is missing, building the interface first');
  const build = spawnSync('npm', ['run', 'build'], { cwd: uiDir, stdio: 'inherit' });
  if (build.status !== 0) process.exit(build.status ?? 1);
}

const run = spawnSync('npx', ['vitest', 'run', '--config', 'tests/browser/vitest.config.ts', ...process.argv.slice(2)], {
  cwd: uiDir,
  stdio: 'inherit'
});
process.exit(run.status ?? 1);
