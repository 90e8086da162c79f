// The start document names the faces the splash draws with, so the window fetches them beside the
// modules instead of after the first layout, and the splash shows in its own type, not a fallback.
import type { Handle } from '@sveltejs/kit';
import manropeLatin800 from '@fontsource/manrope/files/manrope-latin-800-normal.woff2?url';
import monoCyrillic400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-400-normal.woff2?url';
import monoLatin400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?url';

export const splashFaces = [manropeLatin800, monoCyrillic400, monoLatin400];

const preload = splashFaces
  .map((href) => `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`)
  .join('\n    ');

export const handle: Handle = ({ event, resolve }) =>
  resolve(event, { transformPageChunk: ({ html }) => html.replace('</head>', `  ${preload}\n  </head>`) });
