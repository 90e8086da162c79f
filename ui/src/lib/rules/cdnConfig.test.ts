// The interface's CDN hosts must stay those the native side is built with.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CDN_BUCKET_SEGMENT, CDN_FIRST_ORIGIN_HOST, CDN_PROVIDER_HOST, CDN_SECOND_ORIGIN_HOST } from './cdnConfig';

const NETWORK_CMAKE = resolve(__dirname, '../../../../cmake/network.cmake');

function cacheValue(text: string, name: string): string {
  const m = new RegExp(`set\\(${name} "([^"]*)"`).exec(text);
  if (!m) throw new Error(`${name} is not set in cmake/network.cmake`);
  return m[1] as string;
}

describe('CDN settings', () => {
  // A missing build file fails the read: the comparison never passes without both sides.
  it('match the native build settings', () => {
    const text = readFileSync(NETWORK_CMAKE, 'utf8');
    expect(`https://${CDN_FIRST_ORIGIN_HOST}`).toBe(cacheValue(text, 'CORVESTA_CDN_PRIMARY_ORIGIN'));
    expect(`https://${CDN_SECOND_ORIGIN_HOST}`).toBe(cacheValue(text, 'CORVESTA_CDN_SECONDARY_ORIGIN'));
    expect(CDN_PROVIDER_HOST).toBe(cacheValue(text, 'CORVESTA_CDN_PROVIDER_HOST'));
    expect(`/${CDN_BUCKET_SEGMENT}`).toBe(cacheValue(text, 'CORVESTA_CDN_STORAGE_PREFIX'));
  });
});
