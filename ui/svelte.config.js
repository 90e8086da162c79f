import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Every address is answered with the start document by the native scheme,
    // so the build is one fallback page plus the immutable modules.
    adapter: adapter({ pages: 'dist', assets: 'dist', fallback: 'index.html', strict: true }),
    paths: { base: '' },
    output: { preloadStrategy: 'modulepreload' },
    version: { pollInterval: 0 }
  }
};

export default config;
