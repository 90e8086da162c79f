// Writes the start document at build time: the faces the splash draws with are preloaded beside
// the root style sheet, ahead of the modules, and the window frame is drawn in its booting form, so
// that the splash shows in its own type before the interface's modules have run.
import type { Handle } from '@sveltejs/kit';
import { render } from 'svelte/server';
import manropeLatin400 from '@fontsource/manrope/files/manrope-latin-400-normal.woff2?url';
import manropeLatin800 from '@fontsource/manrope/files/manrope-latin-800-normal.woff2?url';
import monoCyrillic400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-400-normal.woff2?url';
import monoLatin400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?url';
import AppShell from '$lib/components/AppShell.svelte';
import { barView } from '$lib/rules/shellView';
import { composeStartDocument } from '$lib/rules/startDocument';
import { START_SHELL_ATTR } from '$lib/dom/startShell';

// Manrope 400 too: no text of the splash is set in it, but it is the body's face, which the frame's
// boxes take their line metrics from; found only at layout, its fetch held the first paint back.
const splashFaces = [manropeLatin400, manropeLatin800, monoCyrillic400, monoLatin400];

const bootingShell = render(AppShell, { props: { booting: true, bar: barView('/', true), [START_SHELL_ATTR]: '' } }).body;

export const handle: Handle = ({ event, resolve }) =>
  resolve(event, { transformPageChunk: ({ html }) => composeStartDocument(html, bootingShell, splashFaces) });
