#!/usr/bin/env node
// Generates the page's binary-derived files into a build directory:
//   fonts.css        seven @font-face rules with the latin woff2 files inline (base64 data URIs)
//   background.jpg   baseline JPEG, 2790 x 1504, padded to exactly BG_BYTES with comment segments
//   tray-icon.png    64 x 64 RGBA PNG, and tray-icon.rgba with the same pixels, raw
// Usage: node gen-assets.js [out-dir]   (default: <repo>/build/page)
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const jpeg = require('jpeg-js');

const REPO = path.resolve(__dirname, '../../../../..');
const OUT = path.resolve(process.argv[2] || path.join(REPO, 'build/page'));

// The interface server announces this exact length for "/__bg".
const BG_WIDTH = 2790;
const BG_HEIGHT = 1504;
const BG_BYTES = 2103939;

const FACES = [
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', file: 'space-grotesk', weight: 400 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', file: 'space-grotesk', weight: 500 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', file: 'space-grotesk', weight: 600 },
  { family: 'Space Grotesk', pkg: '@fontsource/space-grotesk', file: 'space-grotesk', weight: 700 },
  { family: 'IBM Plex Mono', pkg: '@fontsource/ibm-plex-mono', file: 'ibm-plex-mono', weight: 400 },
  { family: 'IBM Plex Mono', pkg: '@fontsource/ibm-plex-mono', file: 'ibm-plex-mono', weight: 500 },
  { family: 'IBM Plex Mono', pkg: '@fontsource/ibm-plex-mono', file: 'ibm-plex-mono', weight: 600 },
];
// Same range the packages declare for their latin subset.
const LATIN_RANGE = 'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, ' +
  'U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD';

function fontCss() {
  const rules = FACES.map((f) => {
    const pkgDir = path.dirname(require.resolve(`${f.pkg}/package.json`));
    const file = path.join(pkgDir, 'files', `${f.file}-latin-${f.weight}-normal.woff2`);
    const data = fs.readFileSync(file);
    if (data.subarray(0, 4).toString('latin1') !== 'wOF2') throw new Error(`not a woff2 file: ${file}`);
    return [
      '@font-face {',
      `  font-family: '${f.family}';`,
      '  font-style: normal;',
      '  font-display: block;',
      `  font-weight: ${f.weight};`,
      `  src: url(data:font/woff2;base64,${data.toString('base64')}) format('woff2');`,
      `  unicode-range: ${LATIN_RANGE};`,
      '}',
    ].join('\n');
  });
  return '/* Space Grotesk and IBM Plex Mono, SIL Open Font License 1.1 */\n' + rules.join('\n');
}

// Small deterministic generator so that every build yields the same bytes.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function backgroundPixels() {
  const w = BG_WIDTH, h = BG_HEIGHT;
  const px = Buffer.alloc(w * h * 4);
  const rand = rng(0x7a9e11);
  const glows = [
    { x: 0.18, y: 0.22, r: 0.55, c: [38, 52, 30] },
    { x: 0.86, y: 0.78, r: 0.6, c: [18, 40, 52] },
    { x: 0.55, y: 0.05, r: 0.35, c: [30, 30, 42] },
  ];
  for (let y = 0; y < h; y++) {
    const fy = y / h;
    for (let x = 0; x < w; x++) {
      const fx = x / w;
      let r = 11, g = 13, b = 16;
      for (const gl of glows) {
        const dx = (fx - gl.x) * 1.875, dy = fy - gl.y;
        const k = Math.max(0, 1 - Math.sqrt(dx * dx + dy * dy) / gl.r);
        const kk = k * k;
        r += gl.c[0] * kk; g += gl.c[1] * kk; b += gl.c[2] * kk;
      }
      // Fine engineering grid, slightly brighter every fifth line.
      const gx = x % 62, gy = y % 62;
      if (gx === 0 || gy === 0) {
        const major = (x % 310 === 0) || (y % 310 === 0);
        const add = major ? 9 : 4;
        r += add; g += add; b += add;
      }
      // Topographic contour lines around the first glow.
      const cx = (fx - 0.3) * 1.875, cy = fy - 0.6;
      const ring = Math.sqrt(cx * cx + cy * cy) * 40 + Math.sin(fx * 9) * 0.8;
      const frac = ring - Math.floor(ring);
      if (frac < 0.035) { r += 5; g += 7; b += 4; }
      // Film grain keeps the gradients from banding.
      const n = (rand() - 0.5) * 14;
      const i = (y * w + x) * 4;
      px[i] = clamp(r + n);
      px[i + 1] = clamp(g + n);
      px[i + 2] = clamp(b + n);
      px[i + 3] = 255;
    }
  }
  return { width: w, height: h, data: px };
}

function clamp(v) {
  return v < 0 ? 0 : v > 255 ? 255 : Math.round(v);
}

// Inserts COM segments right after SOI until the file is exactly `target` bytes long.
function padJpeg(buf, target) {
  let missing = target - buf.length;
  if (missing < 0) throw new Error('JPEG larger than the target');
  const segs = [];
  while (missing > 0) {
    // A segment costs 4 bytes of header; its payload is 0..65533 bytes.
    let total = Math.min(missing, 65537);
    if (missing - total > 0 && missing - total < 4) total -= 4;
    if (total < 4) throw new Error('cannot pad by fewer than 4 bytes');
    const payload = total - 4;
    const seg = Buffer.alloc(total, 0x20);
    seg[0] = 0xff; seg[1] = 0xfe;
    seg.writeUInt16BE(payload + 2, 2);
    segs.push(seg);
    missing -= total;
  }
  return Buffer.concat([buf.subarray(0, 2), ...segs, buf.subarray(2)]);
}

function backgroundJpeg() {
  const img = backgroundPixels();
  let quality = 96;
  for (;;) {
    const enc = jpeg.encode(img, quality).data;
    if (enc.length + 4 <= BG_BYTES || enc.length === BG_BYTES) return padJpeg(enc, BG_BYTES);
    quality -= 3;
    if (quality < 40) throw new Error('background does not fit the byte budget');
  }
}

function trayIconRgba() {
  const s = 64;
  const px = Buffer.alloc(s * s * 4);
  // Accent-coloured rounded square with a dark controller silhouette inside.
  const acc = [0xd7, 0xe3, 0x44];
  for (let y = 0; y < s; y++) {
    for (let x = 0; x < s; x++) {
      const i = (y * s + x) * 4;
      const cx = x + 0.5, cy = y + 0.5;
      const a = roundedCoverage(cx, cy, 2, 2, 62, 62, 14);
      if (a <= 0) continue;
      let c = acc;
      if (insidePad(cx, cy)) c = [0x14, 0x16, 0x1a];
      if (insideDot(cx, cy)) c = acc;
      px[i] = c[0]; px[i + 1] = c[1]; px[i + 2] = c[2];
      px[i + 3] = Math.round(255 * a);
    }
  }
  return px;
}

function roundedCoverage(x, y, x0, y0, x1, y1, r) {
  const qx = Math.max(x0 + r - x, 0, x - (x1 - r));
  const qy = Math.max(y0 + r - y, 0, y - (y1 - r));
  const d = Math.sqrt(qx * qx + qy * qy) - r;
  return Math.max(0, Math.min(1, 0.5 - d));
}

function insidePad(x, y) {
  const body = (x - 32) ** 2 / 22 ** 2 + (y - 30) ** 2 / 11 ** 2 <= 1;
  const gl = (x - 17) ** 2 / 8 ** 2 + (y - 40) ** 2 / 10 ** 2 <= 1;
  const gr = (x - 47) ** 2 / 8 ** 2 + (y - 40) ** 2 / 10 ** 2 <= 1;
  return body || gl || gr;
}

function insideDot(x, y) {
  return (x - 22) ** 2 + (y - 30) ** 2 <= 12 || (x - 42) ** 2 + (y - 30) ** 2 <= 12;
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

function png(rgba, w, h) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; // 8 bits per channel, RGBA
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0]), rgba.subarray(y * w * 4, (y + 1) * w * 4));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

function writeIfChanged(file, data) {
  if (fs.existsSync(file) && fs.readFileSync(file).equals(Buffer.from(data))) return;
  fs.writeFileSync(file, data);
}

function main() {
  fs.mkdirSync(OUT, { recursive: true });
  writeIfChanged(path.join(OUT, 'fonts.css'), fontCss());
  writeIfChanged(path.join(OUT, 'background.jpg'), backgroundJpeg());
  const icon = trayIconRgba();
  writeIfChanged(path.join(OUT, 'tray-icon.rgba'), icon);
  writeIfChanged(path.join(OUT, 'tray-icon.png'), png(icon, 64, 64));
  process.stdout.write(`page assets in ${OUT}\n`);
}

if (require.main === module) main();
module.exports = { BG_BYTES, BG_WIDTH, BG_HEIGHT, padJpeg };
