'use strict';
// Checks that need no browser: the text bundle against its users, the assembled document and
// the generated assets.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { PAGE_DIR, ASSETS, loadBundle } = require('./helpers.js');
const { buildIndexPage, appJs, pageFiles, pageScript } = require('../../client-vh/src/ui/page/tools/assemble.js');

const KEY_RE = /^(dev|lang|main|misc|nav|set|state|tools|ui|win)\.[A-Za-z0-9.]+$/;
const FAMILY_SIZES = { dev: 2, lang: 5, main: 71, misc: 12, nav: 1, set: 60, state: 1, tools: 74, ui: 3, win: 3 };

function templateKeys(html) {
  const keys = new Set();
  const re = /data-i18n(?:-html|-title|-ph)?="([^"]*)"/g;
  let m;
  while ((m = re.exec(html))) keys.add(m[1]);
  return keys;
}

function scriptKeys(js) {
  const keys = new Set();
  const re = /'([^'\\\n]*)'/g;
  let m;
  while ((m = re.exec(js))) if (KEY_RE.test(m[1])) keys.add(m[1]);
  return keys;
}

test('text bundle: same keys in both languages, every key used, every used key present', () => {
  const msgs = loadBundle();
  const es = Object.keys(msgs.es).sort();
  const en = Object.keys(msgs.en).sort();
  assert.deepEqual(en, es, 'es and en hold different key sets');
  assert.equal(es.length, 232);
  const families = {};
  for (const k of es) families[k.split('.')[0]] = (families[k.split('.')[0]] || 0) + 1;
  assert.deepEqual(families, FAMILY_SIZES);
  for (const k of es) {
    assert.ok(msgs.es[k].length > 0 && msgs.en[k].length > 0, `empty text for ${k}`);
  }

  const html = fs.readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8');
  const js = pageScript();
  const used = new Set([...templateKeys(html), ...scriptKeys(js)]);
  const unused = es.filter((k) => !used.has(k));
  assert.deepEqual(unused, [], 'bundle keys neither the template nor the page script uses');
  const missing = [...used].filter((k) => !(k in msgs.es) || !(k in msgs.en));
  assert.deepEqual(missing, [], 'keys used but absent from a language');
});

test('placeholders match between the two languages', () => {
  const msgs = loadBundle();
  const names = (s) => (s.match(/\{\w+\}/g) || []).sort().join(',');
  for (const k of Object.keys(msgs.es)) assert.equal(names(msgs.en[k]), names(msgs.es[k]), k);
});

test('template and files: each marker once in the template, none elsewhere but the port', () => {
  const f = pageFiles(ASSETS);
  const count = (text, s) => text.split(s).length - 1;
  for (const marker of ['<!--FONTS-->', '<!--GAMEPAD-->', '__VERSION__', '__UIPORT__', '<script src="/app.js"></script>']) {
    assert.equal(count(f.template, marker), 1, `template holds ${marker} once`);
  }
  for (const [name, text] of Object.entries({ bundle: f.bundle, i18n: f.i18n, app: f.app, gamepad: f.gamepad, fonts: f.fonts })) {
    for (const marker of ['<!--FONTS-->', '<!--GAMEPAD-->', '__VERSION__', '__UIPORT__']) {
      assert.equal(count(text, marker), 0, `${name} holds ${marker}`);
    }
  }
  assert.equal(count(f.transport, 'http://127.0.0.1:__UIPORT__'), 1);
});

test('assembled page: markers gone, scripts in order, port filled in', () => {
  const f = pageFiles(ASSETS);
  const doc = buildIndexPage(7580, f);
  for (const marker of ['__UIPORT__', '__VERSION__', '<!--FONTS-->', '<!--GAMEPAD-->', 'src="/app.js"']) {
    assert.ok(!doc.includes(marker), `assembled page still holds ${marker}`);
  }
  const order = ['window.__I18N_MESSAGES =', 'window.I18N =', 'document.zpTransport =', "T.beacon('/__jsok?page')"]
    .map((s) => doc.indexOf(s));
  order.forEach((i) => assert.ok(i > 0));
  assert.deepEqual([...order].sort((a, b) => a - b), order, 'scripts out of order');
  // Each script sits in its own element.
  const between = (a, b) => doc.slice(order[a], order[b]);
  for (let i = 0; i < 3; i++) assert.match(between(i, i + 1), /<\/script>\n<script>\n/);
  assert.equal(doc.split('<script>').length - 1, 4);
  assert.ok(doc.includes("var BASE = 'http://127.0.0.1:7580';"));
  assert.ok(doc.includes('>127.0.0.1:7580<'), 'settings screen shows the interface address');
  assert.ok(doc.includes('id="info-version">1.0.0<'));
  assert.ok(doc.includes('<svg id="pad-svg"'));
  assert.ok(doc.includes('@font-face'));

  const pair = appJs(7581, f);
  assert.ok(pair.startsWith(f.transport.split('__UIPORT__')[0]));
  assert.ok(pair.includes("'http://127.0.0.1:7581'"));
  assert.ok(!pair.includes('__I18N_MESSAGES ='));
});

test('controller drawing holds every animated id', () => {
  const svg = fs.readFileSync(path.join(PAGE_DIR, 'gamepad.svg'), 'utf8');
  const ids = new Set([...svg.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]));
  const buttons = ['b-a', 'b-b', 'b-x', 'b-y', 'b-view', 'b-menu', 'dp-up', 'dp-down', 'dp-left', 'dp-right', 'lb', 'rb'];
  const want = [
    'ls', 'rs', 'ls-l', 'rs-l', 'lt', 'rt', 'lt-f', 'rt-f', 'lt-v', 'rt-v', 'lt-g', 'rt-g',
    't-a', 't-b', 't-x', 't-y', 'lb-t', 'rb-t', 'shake', 'b-guide', 'b-share',
    'glow-lt', 'glow-rt', 'glow-lm', 'glow-rm', 'rip-lt', 'rip-rt', 'rip-lm', 'rip-rm',
    ...buttons, ...buttons.map((b) => 'g-' + b),
  ];
  assert.deepEqual(want.filter((id) => !ids.has(id)), []);
  for (const s of ['ls', 'rs']) {
    const m = svg.match(new RegExp(`<g id="${s}"[^>]*>`))[0];
    for (const a of ['data-cx', 'data-cy', 'data-travel']) assert.match(m, new RegExp(`${a}="[0-9.]+"`));
  }
  for (const tr of ['lt', 'rt']) assert.match(svg, new RegExp(`id="${tr}"[^>]*data-top="[0-9.]+" data-h="[0-9.]+"`));
  for (const b of ['b-a', 'b-b', 'b-x', 'b-y']) assert.match(svg, new RegExp(`id="${b}"[^>]*data-color="#[0-9A-Fa-f]{6}"`));
});

test('background picture: baseline JPEG, 2790 x 1504, exactly 2103939 bytes', () => {
  const d = fs.readFileSync(path.join(ASSETS, 'background.jpg'));
  assert.equal(d.length, 2103939);
  assert.deepEqual([...d.subarray(0, 2)], [0xff, 0xd8]);
  assert.deepEqual([...d.subarray(-2)], [0xff, 0xd9]);
  // Walk the segments up to the frame header.
  let i = 2, sof = null;
  while (i < d.length) {
    assert.equal(d[i], 0xff, `segment marker expected at ${i}`);
    const marker = d[i + 1];
    const len = d.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      sof = { marker, height: d.readUInt16BE(i + 5), width: d.readUInt16BE(i + 7) };
      break;
    }
    i += 2 + len;
  }
  assert.deepEqual(sof, { marker: 0xc0, height: 1504, width: 2790 });
});

test('fonts: seven latin woff2 faces of the two families, weights 400 to 700', () => {
  const css = fs.readFileSync(path.join(ASSETS, 'fonts.css'), 'utf8');
  const faces = [...css.matchAll(/@font-face \{([^}]*)\}/g)].map((m) => m[1]);
  assert.equal(faces.length, 7);
  const seen = faces.map((f) => {
    const family = f.match(/font-family: '([^']+)'/)[1];
    const weight = Number(f.match(/font-weight: (\d+)/)[1]);
    const b64 = f.match(/url\(data:font\/woff2;base64,([A-Za-z0-9+/=]+)\)/)[1];
    assert.equal(Buffer.from(b64, 'base64').subarray(0, 4).toString('latin1'), 'wOF2');
    assert.ok(weight >= 400 && weight <= 700);
    return family;
  });
  assert.deepEqual([...new Set(seen)].sort(), ['IBM Plex Mono', 'Space Grotesk']);
});

test('tray icon: 64 x 64 RGBA PNG and the same pixels raw', () => {
  const png = fs.readFileSync(path.join(ASSETS, 'tray-icon.png'));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
  assert.equal(png.readUInt32BE(16), 64);
  assert.equal(png.readUInt32BE(20), 64);
  assert.equal(png[24], 8);
  assert.equal(png[25], 6);
  const raw = fs.readFileSync(path.join(ASSETS, 'tray-icon.rgba'));
  assert.equal(raw.length, 64 * 64 * 4);
  assert.equal(raw[3], 0, 'corner is transparent');
  assert.equal(raw[(32 * 64 + 32) * 4 + 3], 255, 'centre is opaque');
});
