'use strict';

const path = require('path');
const fs = require('fs');
const os = require('os');
const { chromium } = require('playwright-core');
const { startServer } = require('./server.js');

const REPO = path.resolve(__dirname, '../..');
const ASSETS = path.resolve(process.env.PAGE_ASSETS_DIR || path.join(REPO, 'build/page'));
const PAGE_DIR = path.join(REPO, 'client-vh/src/ui/page');

function loadBundle() {
  const src = fs.readFileSync(path.join(PAGE_DIR, 'i18n-messages.js'), 'utf8');
  const window = {};
  new Function('window', src)(window); // eslint-disable-line no-new-func
  return window.__I18N_MESSAGES;
}

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Opens the page against a fresh fake server, in a browser with a fresh profile (its own
// --user-data-dir, so local storage starts empty). The window's `ipc` is stubbed so that the
// messages the page posts to the window can be checked; page errors are collected.
async function openPage(opts = {}) {
  const server = await startServer({ assetsDir: ASSETS });
  if (opts.routes) Object.assign(server.routes, opts.routes);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1500, height: 800 },
    locale: opts.locale || 'es-ES',
  });
  await context.addInitScript((stored) => {
    // Like the web view's own: a global the page cannot redefine.
    window.__ipc = [];
    Object.defineProperty(window, 'ipc', {
      value: Object.freeze({ postMessage: (m) => { window.__ipc.push(m); } }),
      configurable: false,
      writable: false,
      enumerable: true,
    });
    if (stored !== null && !window.sessionStorage.getItem('__seeded')) {
      window.localStorage.setItem('tarvellon_lang', stored);
      window.sessionStorage.setItem('__seeded', '1');
    }
  }, opts.storedLang === undefined ? 'es' : opts.storedLang);
  if (opts.initScript) await context.addInitScript(opts.initScript);
  if (opts.permissions) await context.grantPermissions(opts.permissions, { origin: server.url });
  // A fake clock makes timings exact: time moves only through page.clock.runFor().
  if (opts.clock) await context.clock.install();
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource|ERR_/.test(m.text())) errors.push(m.text()); });
  const streamUp = opts.noStream ? null : server.waitForStream();
  await page.goto(server.url);
  await streamUp;
  // Installed clocks still follow real time; pausing makes runFor() the only way forward.
  if (opts.clock) await page.clock.pauseAt(Date.now() + 2000);
  return {
    page,
    server,
    errors,
    ipc: () => page.evaluate(() => window.__ipc.slice()),
    text: (sel) => page.locator(sel).first().textContent(),
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

async function until(fn, timeoutMs = 3000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function padEvent(over = {}) {
  return Object.assign({
    mode: 'live', lx: 0, ly: -0, rx: 0, ry: -0, lt: 0, rt: 0, battery: 2, pressed: [],
    n: 1, hb: 0, buttons: 0, raw: [0, 0, 0, 0, 0, 0], hex: '20 00 01 0e',
  }, over);
}

module.exports = { REPO, ASSETS, PAGE_DIR, loadBundle, openPage, until, sleep, padEvent };
