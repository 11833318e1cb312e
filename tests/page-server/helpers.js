'use strict';
// What the page-server tests share: Debian's chromium switches, free loopback ports, plain GETs to
// the interface server, waiting for a condition, and the desktop the program's window needs.

const http = require('http');
const net = require('net');

// Headless, and nothing of the browser's own reaching out to a network that is not there.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Two free ports in a row: the phone serves plain TCP on the first and Noise on the next.
async function freePortPair() {
  for (;;) {
    const p = await freePort();
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.on('error', () => resolve(false));
      s.listen(p + 1, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free) return p;
  }
}

function get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    }).on('error', reject);
  });
}

// Polls `check` (which may throw or be async) until it holds, for at most `ms`.
async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try { if (await check()) return; } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// From `page`, requests `url` the two ways a foreign page can without an Origin header: as an
// image and as a no-cors fetch; waits for both to finish, whatever the answer.
async function sendWithoutOrigin(page, url) {
  await page.evaluate((u) => new Promise((resolve) => {
    const img = new Image();
    img.onload = img.onerror = resolve;
    img.src = u;
  }), url);
  await page.evaluate((u) => fetch(u, { mode: 'no-cors' }).then(() => 'sent', () => 'failed'), url);
}

// The program's window needs the test's display (and its key) and session bus.
function desktopEnv() {
  const env = {};
  for (const name of ['DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'NO_AT_BRIDGE']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

module.exports = { CHROMIUM_ARGS, freePort, freePortPair, get, waitFor, desktopEnv, sendWithoutOrigin };
