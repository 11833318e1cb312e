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
const { CHROMIUM_ARGS, freePort, get, waitFor, sendWithoutOrigin } = require('./helpers');

const BINARY = process.env.TARVELLON_BINARY;
let program, port, dataDir, configDir, browser, foreign, foreignPort;
// The same foreign site on a second loopback address: a site of its own, not a sibling of ours.
let farForeign, farForeignPort;
const configFile = () => path.join(dataDir, 'Tarvellon', 'config.ini');
const readConfig = () => (fs.existsSync(configFile()) ? fs.readFileSync(configFile(), 'utf8') : '');
const diag = async () => (await get(port, '/__diag')).body;
// A counter of the diagnostics text: page starts (`page`) or stream clients (`clientes_stream`).
const diagCount = async (name) => Number(new RegExp(`\\b${name}=(\\d+)`).exec(await diag())[1]);
const foreignOrigins = () => [`http://127.0.0.1:${foreignPort}`, `http://127.0.0.2:${farForeignPort}`];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
  // A build always carries the page: without one of its files it fails.
  assert.ok((await get(port, '/')).body.includes('<script>'), 'the served page holds its scripts');
  // The program's own window runs the page too (hidden, in its web view): one page start and one
  // stream client before any browser page opens.
  await waitFor(async () => /page=1 /.test(await diag()) && /clientes_stream=1\n/.test(await diag()),
    'the page in the program\'s own window', 30000);

  // Another origin on this machine: a page the user might have open in a browser.
  const foreignSite = (req, res) => {
    // /r?n=<hops>&to=<url>: a chain of redirects that ends at `to`.
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/r') {
      const n = Number(url.searchParams.get('n') || '0');
      const to = url.searchParams.get('to');
      const next = n > 0 ? `/r?n=${n - 1}&to=${encodeURIComponent(to)}` : to;
      res.writeHead(302, { Location: next });
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    // /frame: the interface page in a faint frame over the whole window, above a lure of its own.
    if (url.pathname === '/frame') {
      return res.end('<!doctype html><title>ajena</title><style>body { margin: 0 }' +
        ' iframe { position: fixed; inset: 0; width: 100%; height: 100%; border: 0; opacity: 0.01 }</style>' +
        '<button>Gana un premio</button>' +
        `<iframe src="http://127.0.0.1:${port}/" onload="window.frameLoaded = true"></iframe>`);
    }
    res.end('<!doctype html><title>ajena</title>');
  };
  foreignPort = await freePort();
  foreign = http.createServer(foreignSite);
  await new Promise((r) => foreign.listen(foreignPort, '127.0.0.1', r));
  farForeign = http.createServer(foreignSite);
  await new Promise((r) => farForeign.listen(0, '127.0.0.2', r));
  farForeignPort = farForeign.address().port;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) foreign.close();
  if (farForeign) farForeign.close();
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

test('the served page starts, opens the event stream and shows its own port', async () => {
  const { context, page, errors } = await openOwnPage();
  await waitFor(async () => /page=2 /.test(await diag()) && /clientes_stream=2\n/.test(await diag()),
    'the browser page\'s start beacon and stream client, besides the window\'s');
  assert.strictEqual(await page.textContent('#info-iface'), `127.0.0.1:${port}`);
  assert.deepStrictEqual(errors, []);
  await context.close();
});

test('the page changes a setting through the server', async () => {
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

test('a page of another site that frames the interface page gets an empty frame, and clicks on it change nothing', async (t) => {
  // Where the settings button and the encryption and start-with-session toggles are, laid out in a
  // window of the frame's size.
  const { context: own, page: ownPage } = await openOwnPage();
  await ownPage.click('[data-nav="ajustes"]');
  const spots = [];
  for (const selector of ['[data-nav="ajustes"]', '[data-cfg-key="encryption"]', '[data-cfg-key="start_with_windows"]']) {
    const box = await ownPage.locator(selector).boundingBox();
    assert.ok(box, selector);
    spots.push({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
  }
  await own.close();
  await waitFor(async () => (await diagCount('clientes_stream')) === 1, 'the own page\'s stream to end');

  assert.strictEqual((await get(port, '/config/set?key=accent&value=a1b2c3')).status, 200);
  const configBefore = fs.readFileSync(configFile());
  const pagesBefore = await diagCount('page');
  for (const origin of foreignOrigins()) {
    const context = await browser.newContext({ viewport: ownPage.viewportSize() });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`${origin}/frame`);
    await page.waitForFunction(() => window.frameLoaded === true, null, { timeout: 10000 });
    // Time for a page that did load in the frame to start and read its settings.
    await sleep(1500);
    for (const { x, y } of spots) {
      await page.mouse.click(x, y);
      await sleep(300);
    }
    await sleep(500);
    assert.ok(fs.readFileSync(configFile()).equals(configBefore), `${origin}: config.ini changed`);
    assert.strictEqual(await diagCount('page'), pagesBefore, `${origin}: the framed page started`);
    const frame = page.frames().find((f) => f.parentFrame() === page.mainFrame());
    assert.strictEqual(await frame.locator('[data-cfg-key]').count(), 0, `${origin}: the frame shows the page`);
    await context.close();
  }
  assert.ok(!fs.existsSync(path.join(configDir, 'autostart')), 'a start-with-session entry appeared');
});

test('a page of another site cannot hold event-stream places through images, no-cors fetches or frames', async (t) => {
  const url = `http://127.0.0.1:${port}/stream`;
  await waitFor(async () => (await diagCount('clientes_stream')) <= 1, 'earlier pages\' streams to end');
  const streamsBefore = await diagCount('clientes_stream');
  for (const origin of foreignOrigins()) {
    const context = await browser.newContext();
    t.after(() => context.close());
    let asked = 0;
    const answered = [];
    context.on('request', (r) => { if (r.url() === url) asked += 1; });
    context.on('response', (r) => { if (r.url() === url) answered.push(r.status()); });
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    await page.evaluate((u) => {
      const img = new Image();
      img.src = u;
      fetch(u, { mode: 'no-cors' }).catch(() => {});
      const frame = document.createElement('iframe');
      frame.src = u;
      document.body.appendChild(frame);
    }, url);
    await waitFor(() => asked >= 3 && answered.length > 0, `${origin}: the three requests`);
    await sleep(1000);
    assert.strictEqual(await diagCount('clientes_stream'), streamsBefore, origin);
    assert.deepStrictEqual([...new Set(answered)], [403], origin);
    await context.close();
  }
});

// Reads the event stream as a plain client (no browser metadata) and keeps what arrives.
function watchStream(p) {
  const seen = [];
  const req = http.get({ host: '127.0.0.1', port: p, path: '/stream' }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (c) => seen.push(c));
  });
  req.on('error', () => {});
  return { seen, close: () => req.destroy() };
}

test('another site cannot change state through images, no-cors fetches, forms, navigations or redirects', async () => {
  // A listener where a hijacked server setting would send the program's login.
  let hijacked = 0;
  const attacker = net.createServer((s) => { hijacked += 1; s.destroy(); });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  const attackerPort = attacker.address().port;

  // State to protect: a settings file and a link.bin with an identity, written by the program.
  assert.strictEqual((await get(port, '/config/set?key=language&value=en')).status, 200);
  assert.strictEqual((await get(port, '/__peers')).status, 200);
  const linkFile = path.join(dataDir, 'Tarvellon', 'link.bin');
  const configBefore = fs.readFileSync(configFile());
  const linkBefore = fs.readFileSync(linkFile);
  const stream = watchStream(port);
  await waitFor(async () => stream.seen.length > 0 || /clientes_stream=[1-9]/.test(await diag()), 'the stream client');

  const base = `http://127.0.0.1:${port}`;
  const targets = [
    '/config/set?key=language&value=fr',
    '/config/set?key=encryption&value=0',
    `/config/set?key=server&value=127.0.0.1%3A${attackerPort}`,
    '/config/set?key=accent&value=000000',
    '/note?t=ajena',
    '/select?vid=dead&pid=beef',
    '/__pair?code=123456',
    '/__peers/forget?id=ab',
    '/rumble?lt=100&rt=100&lm=100&rm=100',
    '/vibrate?motor=lm&pattern=fuerte',
    '/haptics',
    '/uistate?s=vibration.motor%3Dlm',
    '/__activate',
  ];
  const evil = `http://evil.localhost:${foreignPort}`;
  const context = await browser.newContext();
  const answered = [];
  context.on('response', (r) => { if (r.url().startsWith(base)) answered.push(r.status()); });

  // In a fresh foreign page, runs `trigger` and waits for the answer to the route it leads to.
  async function navigateTo(trigger, target) {
    const page = await context.newPage();
    await page.goto(`${evil}/`);
    const route = base + target.split('?')[0];
    const reached = page.waitForResponse((r) => r.url().startsWith(route), { timeout: 10000 });
    await page.evaluate(trigger).catch(() => { /* the page goes away */ });
    assert.strictEqual((await reached).status(), 403, target);
    await page.close();
  }

  const page = await context.newPage();
  await page.goto(`${evil}/`);
  for (const target of targets) {
    const url = base + target;
    await sendWithoutOrigin(page, url);
    // A form that sends the same query by GET (a form always adds "?", which no exact route takes).
    if (target.includes('?')) await navigateTo(`(() => {
      const u = new URL(${JSON.stringify(url)});
      const f = document.createElement('form');
      f.method = 'GET';
      f.action = u.origin + u.pathname;
      for (const [k, v] of u.searchParams) {
        const i = document.createElement('input');
        i.type = 'hidden'; i.name = k; i.value = v; f.appendChild(i);
      }
      document.body.appendChild(f);
      f.submit();
    })()`, target);
    await navigateTo(`location.href = ${JSON.stringify(url)}`, target);
    await navigateTo(`location.href = ${JSON.stringify(`${evil}/r?n=3&to=${encodeURIComponent(url)}`)}`, target);
  }
  await context.close();
  // Each attack reached the server, and every answer it gave was the refusal.
  assert.ok(answered.length >= targets.length * 3, `${answered.length} answers`);
  assert.deepStrictEqual([...new Set(answered)], [403]);

  await new Promise((r) => setTimeout(r, 500));
  stream.close();
  assert.ok(fs.readFileSync(configFile()).equals(configBefore), 'config.ini changed');
  assert.ok(fs.readFileSync(linkFile).equals(linkBefore), 'link.bin changed');
  const report = await diag();
  assert.doesNotMatch(report, /nota: ajena/);
  assert.doesNotMatch(report, /dead:beef/);
  assert.doesNotMatch(stream.seen.join(''), /event: pairing/);
  assert.strictEqual(hijacked, 0);
  attacker.close();
});

test('the page keeps working from 127.0.0.1 and from localhost after the attacks', async () => {
  for (const host of ['127.0.0.1', 'localhost']) {
    const context = await browser.newContext();
    await context.addInitScript(() => {
      Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: () => {} }) });
    });
    const page = await context.newPage();
    await page.goto(`http://${host}:${port}/`);
    const accent = host === 'localhost' ? '445566' : '778899';
    const reply = await page.evaluate((a) => document.zpTransport.call('cfg', { key: 'accent', value: a }), accent);
    assert.strictEqual(reply.ok, true, host);
    assert.match(readConfig(), new RegExp(`^accent=${accent}$`, 'm'), host);
    await context.close();
  }
});
