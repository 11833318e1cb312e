'use strict';
// The real program's interface server seen from a real browser: the page it serves works against
// it, and a page from any other origin can neither change nor read anything.

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const BINARY = process.env.TARVELLON_BINARY;
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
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

async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try { if (await check()) return; } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let program, port, dataDir, configDir, browser, foreign, foreignPort, hasPage = false;
const configFile = () => path.join(dataDir, 'Tarvellon', 'config.ini');
const readConfig = () => (fs.existsSync(configFile()) ? fs.readFileSync(configFile(), 'utf8') : '');
const diag = async () => (await get(port, '/__diag')).body;

before(async () => {
  assert.ok(BINARY, 'TARVELLON_BINARY names the program');
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-server-data-'));
  configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-server-config-'));
  port = await freePort();
  const env = { ...process.env, LOCALAPPDATA: dataDir, XDG_CONFIG_HOME: configDir,
    TARVELLON_UI_PORT: String(port), TARVELLON_USBIP_PORT: String(await freePort()) };
  // A closed local port as the server, so nothing reaches out to the network.
  program = spawn(BINARY, ['--tray', '127.0.0.1:9'], { env, stdio: 'ignore' });
  await waitFor(async () => (await get(port, '/__diag')).status === 200, 'the interface server');
  hasPage = (await get(port, '/')).body.includes('<script>');
  // The program's own window runs the page too (hidden, in its web view): one page start and one
  // stream client before any browser page opens.
  if (hasPage) {
    await waitFor(async () => /page=1 /.test(await diag()) && /clientes_stream=1\n/.test(await diag()),
      'the page in the program\'s own window', 30000);
  }

  // Another origin on this machine: a page the user might have open in a browser.
  foreignPort = await freePort();
  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>ajena</title>');
  });
  await new Promise((r) => foreign.listen(foreignPort, '127.0.0.1', r));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) foreign.close();
  if (program) program.kill('SIGKILL');
  for (const d of [dataDir, configDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

async function openOwnPage() {
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  await context.addInitScript(() => {
    Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: () => {} }) });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${port}/`);
  return { context, page, errors };
}

test('the served page starts, opens the event stream and shows its own port', async (t) => {
  if (!hasPage) return t.skip('the program was built without the page files');
  const { context, page, errors } = await openOwnPage();
  await waitFor(async () => /page=2 /.test(await diag()) && /clientes_stream=2\n/.test(await diag()),
    'the browser page\'s start beacon and stream client, besides the window\'s');
  assert.strictEqual(await page.textContent('#info-iface'), `127.0.0.1:${port}`);
  assert.deepStrictEqual(errors, []);
  await context.close();
});

test('the page changes a setting through the server', async (t) => {
  if (!hasPage) return t.skip('the program was built without the page files');
  const { context, page } = await openOwnPage();
  const reply = await page.evaluate(async (p) => {
    const res = await fetch(`http://127.0.0.1:${p}/config/set?key=accent&value=112233`, { method: 'POST' });
    return res.json();
  }, port);
  assert.strictEqual(reply.ok, true);
  assert.strictEqual(reply.config.accent, '112233');
  assert.match(readConfig(), /^accent=112233$/m);
  await context.close();
});

test('a page of another origin can neither change nor read anything', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${foreignPort}/`);
  const before = readConfig();
  const outcome = await page.evaluate(async (p) => {
    const base = `http://127.0.0.1:${p}`;
    const tries = {};
    for (const [name, url, init] of [
      ['set', `${base}/config/set?key=language&value=fr`, {}],
      ['setPost', `${base}/config/set?key=language&value=fr`, { method: 'POST' }],
      ['diag', `${base}/__diag`, {}],
      ['pair', `${base}/__pair?code=123456`, {}],
    ]) {
      try {
        const res = await fetch(url, init);
        tries[name] = 'read ' + res.status + ' ' + (await res.text());
      } catch (e) {
        tries[name] = 'refused';
      }
    }
    tries.stream = await new Promise((resolve) => {
      const es = new EventSource(`${base}/stream`);
      es.onopen = () => { es.close(); resolve('open'); };
      es.onerror = () => { es.close(); resolve('refused'); };
    });
    return tries;
  }, port);
  assert.deepStrictEqual(outcome, { set: 'refused', setPost: 'refused', diag: 'refused', pair: 'refused', stream: 'refused' });
  assert.strictEqual(readConfig(), before);
  assert.doesNotMatch(readConfig(), /language=fr/);
  await context.close();
});
