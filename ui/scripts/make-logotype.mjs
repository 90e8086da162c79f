// Draws the brand mark (two trapezoid hills on the dark base) into static/logotype.png.
// Run by hand when the mark changes: node scripts/make-logotype.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 1080;
const BASE = [0x08, 0x09, 0x0c];
const BACK = [0x90, 0x47, 0x2b];
const FRONT = [0xff, 0x7a, 0x45];

// Each hill: bottom edge and top edge as [y, xLeft, xRight].
const hills = [
  { color: BACK, top: [300, 560, 760], bottom: [800, 250, 1000] },
  { color: FRONT, top: [430, 300, 520], bottom: [800, 80, 860] }
];

function inside(h, x, y) {
  const [ty, tl, tr] = h.top;
  const [by, bl, br] = h.bottom;
  if (y < ty || y > by) return false;
  const t = (y - ty) / (by - ty);
  return x >= tl + (bl - tl) * t && x <= tr + (br - tr) * t;
}

// The mark sits on a rounded square; outside it the image is transparent.
const RADIUS = 200;
function onTile(x, y) {
  const cx = Math.min(Math.max(x, RADIUS), SIZE - RADIUS);
  const cy = Math.min(Math.max(y, RADIUS), SIZE - RADIUS);
  return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2;
}

const S = 4; // supersampling per axis
const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE);
for (let y = 0; y < SIZE; y++) {
  const row = y * (SIZE * 4 + 1);
  raw[row] = 0;
  for (let x = 0; x < SIZE; x++) {
    let r = 0,
      g = 0,
      b = 0,
      a = 0;
    for (let sy = 0; sy < S; sy++) {
      for (let sx = 0; sx < S; sx++) {
        const px = x + (sx + 0.5) / S;
        const py = y + (sy + 0.5) / S;
        if (!onTile(px, py)) continue;
        let c = BASE;
        for (const h of hills) if (inside(h, px, py)) c = h.color;
        r += c[0];
        g += c[1];
        b += c[2];
        a += 255;
      }
    }
    const n = S * S;
    const covered = a / 255;
    const o = row + 1 + x * 4;
    raw[o] = covered ? Math.round(r / covered) : 0;
    raw[o + 1] = covered ? Math.round(g / covered) : 0;
    raw[o + 2] = covered ? Math.round(b / covered) : 0;
    raw[o + 3] = Math.round(a / n);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0))
]);
const out = new URL('../static/logotype.png', import.meta.url);
writeFileSync(out, png);
console.log(`logotype.png: ${png.length} bytes`);
