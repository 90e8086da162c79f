// Tokens never leave the launcher inside a report text: a key word followed by
// a long secret-looking value keeps the key word and loses the value.

const TOKEN_RE = /(accessToken|refreshToken|refresh_token|access_token|token|Bearer)["'=:\s]+[A-Za-z0-9_.+/=-]{16,}/gi;

const MASKED = '<скрыто>';

export function maskTokens(text: string): string {
  return text.replace(TOKEN_RE, (_all, word: string) => `${word}=${MASKED}`);
}
