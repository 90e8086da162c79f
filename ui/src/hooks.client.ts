import type { HandleClientError } from '@sveltejs/kit';

// Unexpected errors of the router go to the webview console; nothing else is reported.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(`[router] ${status} ${message}`, error);
};
