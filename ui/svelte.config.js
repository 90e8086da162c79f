import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.CV_UI_OUT || 'dist';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Every address is answered with the start document by the native scheme,
    // so the build is one fallback page plus the immutable modules.
    // CV_UI_OUT lets a test build (with its own build-time settings) go to another folder.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    paths: { base: '' },
    output: { preloadStrategy: 'modulepreload' },
    version: { pollInterval: 0 }
  }
};

export default config;
