#!/usr/bin/env node
// Renders the three screens at 1500 x 800 with a running session into docs/.
// Usage: node screenshots.js [out-dir]
'use strict';

const path = require('path');
const { openPage, padEvent, sleep, REPO } = require('./helpers.js');

async function main() {
  const out = path.resolve(process.argv[2] || path.join(REPO, 'docs'));
  const p = await openPage({
    routes: { '/__peers': () => ({ peers: [{ id: 'a1b2c3d4', label: 'Pixel de Ana' }, { id: 'ffee0011', label: '' }] }) },
  });
  let pump = 0;
  try {
    const s = p.server;
    s.push('info', { addr: '192.168.1.40:7000', usbipPort: 3240 });
    s.push('devices', [
      { name: 'Xbox Wireless Controller', meta: '045e:0b12 · GIP', vid: '045e', pid: '0b12', inUse: true, current: true },
      { name: '8BitDo Ultimate', meta: '2dc8:3106', vid: '2dc8', pid: '3106', inUse: false, current: false },
    ]);
    s.push('meta', { name: 'Xbox Wireless Controller', meta: '045e:0b12 · GIP', server: 'Pixel de Ana' });
    s.push('status', { text: '', online: true });
    s.push('latency', { medianUs: 4200, p95Us: 6900, maxUs: 11800, rttMinUs: 2600, samples: 412, windowMs: 10000 });
    let n = 1;
    const t0 = Date.now();
    // Reports keep flowing while the screens are captured, at about 125 Hz.
    pump = setInterval(() => {
      const k = (Date.now() - t0) / 1000;
      const hold = k > 2.2;
      s.push('pad', padEvent({
        n: n++, hb: Math.floor(k), lx: 0.6 * Math.cos(k * 3), ly: 0.6 * Math.sin(k * 3), rx: 0.3, ry: -0.45,
        lt: Math.min(1, k / 2.5), rt: 0.2, pressed: hold ? ['a', 'rb'] : [], buttons: hold ? (1 << 4) | (1 << 13) : 0,
        raw: [Math.round(19660 * Math.cos(k * 3)), Math.round(-19660 * Math.sin(k * 3)), 9830, 14745, Math.round(Math.min(1, k / 2.5) * 1023), 205],
        hex: '20 00 2a 0e 10 20 00 00 cc 00 4c 4c 00 00 66 26 99 39',
      }));
    }, 8);
    await sleep(2600);
    s.push('haptic', { lt: 0, rt: 0, lm: 60, rm: 30 });
    await sleep(300);
    await p.page.screenshot({ path: path.join(out, 'page-inicio.png') });
    await p.page.keyboard.press('Control+2');
    await sleep(1200);
    await p.page.screenshot({ path: path.join(out, 'page-diag.png') });
    await p.page.keyboard.press('Control+3');
    await sleep(500);
    await p.page.screenshot({ path: path.join(out, 'page-ajustes.png') });
    if (p.errors.length) throw new Error('page errors: ' + p.errors.join('; '));
  } finally {
    clearInterval(pump);
    await p.close();
  }
}

main().catch((e) => { process.stderr.write(String(e && e.stack ? e.stack : e) + '\n'); process.exit(1); });
