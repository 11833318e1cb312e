'use strict';
// With a controller attached through the simulated phone and the stand-in driver tool, a page of
// another site cannot reach the pad: its images, no-cors fetches and navigations to the vibration
// and page-state routes leave the pad's rumble packets and the phone's received reports as they
// were, while the program's own page still makes the pad rumble.

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, freePort, freePortPair, get, waitFor, desktopEnv, sendWithoutOrigin } = require('./helpers');

const BINARY = process.env.TARVELLON_BINARY;
const BUILD = process.env.TARVELLON_BUILD;
const SIM = BUILD && path.join(BUILD, 'tools', 'phone-sim', 'phone-sim');
const TOOL_DIR = BUILD && path.join(BUILD, 'tools', 'usbip');
let root, sim, program, uiPort, browser, foreign, foreignPort;
const stateDir = () => path.join(root, 'usbip');
const simStats = () => JSON.parse(execFileSync(SIM, ['ctl', path.join(root, 'sim', 'ctl.sock'), 'stats']).toString());
// What reached the pad and the phone from the page's routes.
function padView() {
  const s = simStats();
  const claimed = (s.devices || []).filter((d) => d.claimed_by !== null);
  return {
    rumble: claimed.map((d) => d.rumble),
    vibration_reports: s.vibration_reports,
    action_replies: s.action_replies,
  };
}

before(async () => {
  // The same build makes the program, the simulated phone and the tool: none may be missing.
  assert.ok(BINARY && BUILD, 'TARVELLON_BINARY and TARVELLON_BUILD name the program and its build');
  for (const file of [BINARY, SIM, path.join(TOOL_DIR, 'usbip')]) assert.ok(fs.existsSync(file), `${file} is built`);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'page-server-pad-'));
  const simPort = await freePortPair();
  uiPort = await freePort();
  fs.mkdirSync(path.join(root, 'data', 'Tarvellon'), { recursive: true });
  fs.mkdirSync(path.join(root, 'sim'));
  fs.writeFileSync(path.join(root, 'data', 'Tarvellon', 'config.ini'), `server=127.0.0.1:${simPort}\nencryption=0\n`);
  sim = spawn(SIM, ['--port', String(simPort), '--state', path.join(root, 'sim')], { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(path.join(root, 'sim', 'ctl.sock')), 'the simulated phone', 10000);
  const env = { PATH: `${TOOL_DIR}:/usr/bin:/bin`, LOCALAPPDATA: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'data'), TARVELLON_UI_PORT: String(uiPort),
    TARVELLON_USBIP_PORT: String(await freePort()), TARVELLON_USBIP_STATE: stateDir(),
    TARVELLON_USBIP_UNLINK_EVERY: '0', ...desktopEnv() };
  program = spawn(BINARY, ['--tray', `127.0.0.1:${simPort}`], { env, stdio: 'ignore' });
  // Attached: the vibration routes reach the controller through the program.
  await waitFor(async () => (await get(uiPort, '/haptics')).body.includes('"via":"puente"'), 'the attached controller', 30000);
  await waitFor(() => simStats().devices.some((d) => d.claimed_by !== null && d.started), 'the started controller', 30000);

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
  if (program) { program.kill('SIGKILL'); await new Promise((r) => program.once('exit', r)).catch(() => {}); }
  // The tool's host processes end with their connection; detach whatever is left.
  if (root) {
    for (let p = 1; p <= 8; p++) {
      if (!fs.existsSync(path.join(stateDir(), `port-${p}.json`))) continue;
      try {
        execFileSync(path.join(TOOL_DIR, 'usbip'), ['detach', '-p', String(p)],
          { env: { ...process.env, TARVELLON_USBIP_STATE: stateDir() }, stdio: 'ignore' });
      } catch (e) { /* already gone */ }
    }
  }
  if (sim) sim.kill('SIGKILL');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('another site cannot make the attached pad rumble or send page state; our page can', async () => {
  const base = `http://127.0.0.1:${uiPort}`;
  const targets = ['/rumble?lt=100&rt=100&lm=100&rm=100', '/vibrate?motor=lm&pattern=fuerte',
    '/uistate?s=vibration.motor%3Dlm%3Bvibration.mode%3Dajena'];
  const evil = `http://evil.localhost:${foreignPort}`;
  // Let the attachment's own start-up traffic settle, then take the pad's view.
  await new Promise((r) => setTimeout(r, 1500));
  const viewBefore = padView();

  const context = await browser.newContext();
  const statuses = [];
  context.on('response', (r) => { if (r.url().startsWith(base)) statuses.push(r.status()); });
  const page = await context.newPage();
  await page.goto(`${evil}/`);
  for (const target of targets) {
    const url = base + target;
    await sendWithoutOrigin(page, url);
    const nav = await context.newPage();
    await nav.goto(`${evil}/`);
    const reached = nav.waitForResponse((r) => r.url().startsWith(base + target.split('?')[0]));
    await nav.evaluate((u) => { location.href = u; }, url).catch(() => {});
    assert.strictEqual((await reached).status(), 403, target);
    await nav.close();
  }
  await context.close();
  assert.ok(statuses.length >= targets.length * 2, `${statuses.length} answers`);
  assert.deepStrictEqual([...new Set(statuses)], [403]);
  await new Promise((r) => setTimeout(r, 1500));
  // The program's own window page may report its state meanwhile; none of the foreign page's
  // requests may have reached the pad.
  const viewAfter = padView();
  assert.deepStrictEqual(viewAfter.rumble, viewBefore.rumble);
  assert.deepStrictEqual(viewAfter.vibration_reports, viewBefore.vibration_reports);
  assert.deepStrictEqual(viewAfter.action_replies.filter((r) => r.text.includes('ajena')), []);

  // The program's own page, served at 127.0.0.1, still reaches the pad.
  const own = await browser.newContext();
  const ownPage = await own.newPage();
  await ownPage.goto(`${base}/__bg`);
  const reply = await ownPage.evaluate((u) => fetch(u).then((r) => r.json()), `${base}/rumble?lt=0&rt=0&lm=77&rm=0`);
  assert.strictEqual(reply.ok, true);
  await waitFor(() => JSON.stringify(padView().rumble) !== JSON.stringify(viewBefore.rumble), 'a rumble packet at the pad', 5000);
  await own.close();
});
