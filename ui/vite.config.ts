import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  // Component tests mount the client build of Svelte.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    // The window's policy forbids eval; keep the output plain ES modules.
    target: 'es2022',
    sourcemap: false,
    // Faces stay files of their own: inlined into the root style sheet, the small subsets made it
    // four times larger (parsed before the first paint), and the webview decoded them up front,
    // used or not.
    assetsInlineLimit: (file) => (/\.woff2?$/.test(file) ? false : undefined)
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    setupFiles: ['src/test/setup.ts'],
    // Fake timers drive the logic; the limit only guards against a hung test on a busy machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // DOM tests never leave the process: no navigation, no loading of outside files.
    environmentOptions: {
      happyDOM: {
        settings: {
          disableJavaScriptFileLoading: true,
          disableCSSFileLoading: true,
          disableIframePageLoading: true,
          navigation: {
            disableMainFrameNavigation: true,
            disableChildFrameNavigation: true,
            disableChildPageNavigation: true
          }
        }
      }
    }
  }
});
