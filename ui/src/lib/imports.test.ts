// The shape of the interface's own modules, read from the files as they are: no import
// circle, a native door that imports nothing of the interface, rules that import only rules
// and wire types, components/ holding components, and stores and screens whose state lives in
// their class.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const LIB = join(SRC, 'lib');

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const isSource = (path: string) => /\.(ts|svelte)$/.test(path) && !/\.test\.ts$/.test(path) && !path.startsWith(join(SRC, 'test') + '/');

const IMPORT_RE = /(?:^|[\s;])(?:import|export)\s+(?:type\s+)?(?:[\w*\s{},$]*?\s+from\s+)?['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)/g;

/** The specifiers a file imports (values and types alike, static and dynamic). */
export function specifiers(text: string): string[] {
  return [...text.matchAll(IMPORT_RE)].map((m) => m[1] ?? m[2] ?? '').filter((s) => s !== '');
}

/** The file a specifier names inside src/, or null for a package or a framework module. */
function resolveSpecifier(from: string, name: string): string | null {
  let base: string;
  if (name.startsWith('$lib/')) base = join(LIB, name.slice(5));
  else if (name.startsWith('./') || name.startsWith('../')) base = resolve(dirname(from), name);
  else return null;
  for (const candidate of [base, `${base}.ts`, `${base}.svelte`, `${base}.js`, join(base, 'index.ts')]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  throw new Error(`${relative(SRC, from)} imports ${name}, which names no file`);
}

/** One circle of the graph as a path that starts and ends at the same node, or null. */
export function findCycle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    stack.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    if (state.has(node)) continue;
    const found = visit(node);
    if (found) return found;
  }
  return null;
}

function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of walk(SRC).filter(isSource)) {
    const targets = specifiers(readFileSync(file, 'utf8'))
      .map((s) => resolveSpecifier(file, s))
      .filter((t): t is string => t !== null);
    graph.set(relative(SRC, file), [...new Set(targets.map((t) => relative(SRC, t)))]);
  }
  return graph;
}

describe('findCycle', () => {
  it.each([
    ['no edges', {}, null],
    ['a chain', { a: ['b'], b: ['c'], c: [] }, null],
    ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    ['a file importing itself', { a: ['a'] }, ['a', 'a']],
    ['a circle of three behind a tail', { t: ['a'], a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']]
  ])('%s', (_name, edges, expected) => {
    expect(findCycle(new Map(Object.entries(edges as Record<string, string[]>)))).toEqual(expected);
  });

  it('reads value, type, re-export, side-effect and dynamic imports', () => {
    const text = [
      "import { a } from './a';",
      "import type { B } from '../b';",
      "export { c } from './c';",
      "import './d.css';",
      "const e = await import('./e');",
      'import {',
      '  f,',
      '  type G',
      "} from '$lib/f';"
    ].join('\n');
    expect(specifiers(text)).toEqual(['./a', '../b', './c', './d.css', './e', '$lib/f']);
  });
});

describe('the imports of ui/src', () => {
  const graph = importGraph();
  const edges = [...graph].flatMap(([from, tos]) => tos.map((to) => [from, to] as const));

  it('form no circle', () => {
    expect(findCycle(graph)).toBeNull();
  });

  it('the native door imports only itself', () => {
    expect(edges.filter(([from, to]) => from.startsWith('lib/native/') && !to.startsWith('lib/native/'))).toEqual([]);
  });

  it('rules import only rules and the wire types', () => {
    expect(edges.filter(([from, to]) => from.startsWith('lib/rules/') && !to.startsWith('lib/rules/') && to !== 'lib/native/types.ts')).toEqual([]);
  });

  it('rules touch no storage and no framework module', () => {
    const offenders = walk(join(LIB, 'rules'))
      .filter(isSource)
      .filter((file) => {
        const text = readFileSync(file, 'utf8');
        return /\b(localStorage|sessionStorage)\b/.test(text) || specifiers(text).some((s) => s.startsWith('$app/') || s.startsWith('svelte'));
      });
    expect(offenders.map((f) => relative(SRC, f))).toEqual([]);
  });

  it('components/ holds components only', () => {
    const plain = walk(join(LIB, 'components')).filter((f) => !/\.svelte$/.test(f) && !/\.test\.ts$/.test(f));
    expect(plain.map((f) => relative(SRC, f))).toEqual([]);
  });

  it('stores and screen modules keep no state in module-level variables', () => {
    const offenders = [...walk(join(LIB, 'stores')), ...walk(join(LIB, 'screens'))].filter(isSource).flatMap((file) =>
      readFileSync(file, 'utf8')
        .split('\n')
        .filter(
          (line) => /^(export\s+)?let\s/.test(line) || /^(export\s+)?const\s+\w+(\s*:[^=]+)?\s*=\s*(new\s+(Map|Set|SvelteMap|SvelteSet)\b|\$state)/.test(line)
        )
        .map((line) => `${relative(SRC, file)}: ${line}`)
    );
    expect(offenders).toEqual([]);
  });
});
