import { describe, expect, it } from 'vitest';
import { imageFallback, mirrorCandidates, preferredAddress } from './cdn';
import { CDN_BUCKET_SEGMENT as B, CDN_FIRST_ORIGIN_HOST as H1, CDN_PROVIDER_HOST as HP, CDN_SECOND_ORIGIN_HOST as H2 } from './cdnConfig';

const hex = (n: number) => 'a1'.repeat(n).slice(0, n);
const BLOB = `blobs/ab/${hex(62)}.blob`;
const SITE = (kind: string, name: string) => `site/${kind}/${hex(64)}/${name}`;

describe('mirrorCandidates', () => {
  it('a blob on the provider host with the bucket segment goes to both origins, keeping the segment', () => {
    expect(mirrorCandidates(`https://${HP}/${B}/${BLOB}?v=3#frag`)).toEqual([`https://${H2}/${B}/${BLOB}?v=3`, `https://${H1}/${B}/${BLOB}?v=3`]);
  });

  it.each([
    ['a site file', `https://${H2}/${SITE('servers', 'cover.webp')}`],
    ['an explicit default port', `https://${H1}:443/${BLOB}`],
    ['a version parameter', `https://${H1}/${SITE('gallery', 'a%20b.png')}?version=1&v=2`],
    ['every content kind', `https://${H1}/${SITE('launcher-installer', 'setup.exe')}`]
  ])('%s is mirrored', (_, address) => {
    expect(mirrorCandidates(address)).toHaveLength(2);
  });

  it.each([
    ['not an address', 'не адрес'],
    ['plain http', `http://${H1}/${BLOB}`],
    ['another port', `https://${H1}:8443/${BLOB}`],
    ['a user name', `https://u:p@${H1}/${BLOB}`],
    ['another host', `https://example.org/${BLOB}`],
    ['another query parameter', `https://${H1}/${BLOB}?v=1&x=2`],
    ['upper-case hex', `https://${H1}/blobs/AB/${hex(62)}.blob`],
    ['a short digest', `https://${H1}/blobs/ab/${hex(61)}.blob`],
    ['an unknown kind', `https://${H1}/${SITE('skins', 'a.png')}`],
    ['a name that is two dots', `https://${H1}/site/servers/${hex(64)}/%2E%2E`],
    ['an encoded slash', `https://${H1}/${SITE('servers', 'a%2Fb.png')}`],
    ['a doubly encoded character', `https://${H1}/${SITE('servers', 'a%2541.png')}`],
    ['a control character', `https://${H1}/${SITE('servers', 'a%0Ab.png')}`],
    ['broken percent-encoding', `https://${H1}/${SITE('servers', 'a%E0%A4.png')}`],
    ['a bucket on a path that is not content', `https://${HP}/${B}/other/x`]
  ])('%s gives only itself', (_, address) => {
    expect(mirrorCandidates(address)).toEqual([address]);
  });

  it('the preferred address is the second origin, also for an address on the first', () => {
    expect(preferredAddress(`https://${H1}/${BLOB}`)).toBe(`https://${H2}/${BLOB}`);
    expect(preferredAddress('https://example.org/a.png')).toBe('https://example.org/a.png');
  });
});

describe('imageFallback', () => {
  it('moves a second-origin image to the first origin once, then gives up', () => {
    const img = { src: `https://${H2}/${BLOB}` } as HTMLImageElement;
    expect(imageFallback(img)).toBe(true);
    expect(img.src).toBe(`https://${H1}/${BLOB}`);
    expect(imageFallback(img)).toBe(false);
    expect(img.src).toBe(`https://${H1}/${BLOB}`);
  });

  it('an image off the CDN is not retried', () => {
    const img = { src: 'https://example.org/a.png' } as HTMLImageElement;
    expect(imageFallback(img)).toBe(false);
  });
});
