import js from '@eslint/js';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default ts.config(
  { ignores: ['.svelte-kit/', 'dist/', 'test-output/'] },
  js.configs.recommended,
  ts.configs.recommendedTypeChecked,
  svelte.configs.recommended,
  {
    languageOptions: {
      globals: { ...globals.browser, ...globals.node },
      parserOptions: { projectService: true, extraFileExtensions: ['.svelte'], tsconfigRootDir: import.meta.dirname }
    },
    rules: {
      // The interface is served at the root of the launcher's own scheme (paths.base is empty): addresses need no resolve().
      'svelte/no-navigation-without-resolve': 'off',
      // Maps, Sets and dates inside the state modules are bookkeeping no screen reads; what screens read is $state.
      'svelte/prefer-svelte-reactivity': 'off'
    }
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser, svelteConfig } }
  },
  {
    // The build scripts and configs are plain JavaScript outside the TypeScript project.
    files: ['**/*.js', '**/*.mjs'],
    extends: [ts.configs.disableTypeChecked]
  },
  {
    files: ['src/**/*.test.ts', 'tests/**/*.ts'],
    rules: {
      // Fakes of the browser's and the bridge's promise APIs answer at once.
      '@typescript-eslint/require-await': 'off',
      // Vitest types its asymmetric matchers (expect.objectContaining, expect.any) as any.
      '@typescript-eslint/no-unsafe-assignment': 'off'
    }
  },
  {
    // {' '} keeps the space at the start of an {#if} block, which Svelte would trim.
    files: ['src/lib/components/CrashView.svelte'],
    rules: { 'svelte/no-useless-mustaches': 'off' }
  }
);
