'use strict';
// The page in a real browser against the fake interface server.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, sleep, padEvent, loadBundle } = require('./helpers.js');

const ATTACHED = { text: '', online: true };

// Opens a page, runs the body, then checks that no script error happened anywhere.
async function withPage(opts, body) {
  const p = await openPage(opts);
  try {
    await body(p);
    assert.deepEqual(p.errors, [], 'script errors on the page');
    const state = await p.text('#conn-state');
    assert.ok(!state.startsWith('JS:'), `script error shown: ${state}`);
  } finally {
    await p.close();
  }
}

const visibleScreens = (page) => page.evaluate(() =>
  Array.from(document.querySelectorAll('[data-screen]')).filter((el) => el.offsetParent !== null).map((el) => el.dataset.screen));

test('start-up: one beacon, settings loaded, the language sent once as setting and window message', async () => {
  await withPage({}, async (p) => {
    await until(() => p.server.callsTo('/config/set').length >= 1 && p.server.callsTo('/__peers').length >= 1, 3000, 'start-up calls');
    await sleep(200);
    const jsok = p.server.callsTo('/__jsok');
    assert.equal(jsok.length, 1);
    assert.match(jsok[0].target, /^\/__jsok\?page&\d{13}$/);
    assert.equal(p.server.callsTo('/config').length, 1);
    const cfg = p.server.callsTo('/config/set');
    assert.deepEqual(cfg.map((c) => c.query), [{ key: 'language', value: 'es' }]);
    assert.deepEqual(await p.ipc(), ['lang:es']);
    assert.deepEqual(await visibleScreens(p.page), ['inicio']);
    assert.equal(await p.text('#conn-state'), 'SIN CONEXIÓN');
    assert.equal(await p.text('#session-tag'), '[ SIN SESIÓN ]');
    assert.equal(await p.text('#devsel-name'), 'Sin mando');
    // settings screen filled from /config
    assert.equal(await p.page.inputValue('#server-input'), '192.168.1.40:7000');
    assert.deepEqual(await p.page.$$eval('#server-list option', (o) => o.map((x) => x.value)), ['192.168.1.40:7000', '10.0.0.7:7000']);
    assert.equal(await p.text('#peers'), 'Ninguno');
  });
});

test('screens: navigation buttons, Ctrl+1..3, zpNav; window buttons and drag', async () => {
  await withPage({}, async (p) => {
    const steps = [
      { act: () => p.page.click('[data-nav="diag"]'), want: 'diag' },
      { act: () => p.page.keyboard.press('Control+3'), want: 'ajustes' },
      { act: () => p.page.keyboard.press('Control+1'), want: 'inicio' },
      { act: () => p.page.keyboard.press('Control+2'), want: 'diag' },
      { act: () => p.page.evaluate(() => window.zpNav('ajustes')), want: 'ajustes' },
      { act: () => p.page.evaluate(() => window.zpNav('nada')), want: 'ajustes' },
      { act: () => p.page.click('[data-nav="inicio"]'), want: 'inicio' },
    ];
    for (const s of steps) {
      await s.act();
      assert.deepEqual(await visibleScreens(p.page), [s.want]);
    }
    await p.page.evaluate(() => { window.__ipc.length = 0; });
    await p.page.click('[data-win="min"]');
    await p.page.click('[data-win="max"]');
    await p.page.click('[data-win="close"]');
    await p.page.mouse.move(700, 28);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.mouse.click(700, 28, { button: 'right' });
    assert.deepEqual(await p.ipc(), ['min', 'max', 'close', 'drag']);

    // Escape closes the report sheet
    await p.page.keyboard.press('Control+3');
    await p.page.click('#report-open');
    await until(async () => (await p.text('#sheet-text')).startsWith('init=0 page=1'), 3000, 'report text');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.isVisible('#sheet'), false);
  });
});

test('status rules and the stream dropping', async () => {
  await withPage({}, async (p) => {
    const s = p.server;
    const cases = [
      { ev: { text: 'servidor inalcanzable', online: false }, conn: 'SIN CONEXIÓN', server: 'servidor inalcanzable', bridge: 'reintentando', live: '[ SIN SESIÓN ]' },
      { ev: { text: '', online: false }, conn: 'SIN CONEXIÓN', server: 'Sin conexión', bridge: 'sin conexión', live: '[ SIN SESIÓN ]' },
      { ev: { text: 'Esperando un mando', online: true }, conn: 'CONECTADO', server: 'Esperando un mando', bridge: 'listo', live: '[ DEMO ]' },
    ];
    for (const c of cases) {
      s.push('status', ATTACHED);
      await until(async () => (await p.text('#session-tag')).startsWith('[ SESIÓN ACTIVA'), 3000, 'session start');
      s.push('status', c.ev);
      await until(async () => (await p.text('#cc-server')) === c.server, 3000, c.server);
      assert.equal(await p.text('#conn-state'), c.conn);
      assert.equal(await p.text('#cc-bridge'), c.bridge);
      assert.equal(await p.text('#session-tag'), '[ SIN SESIÓN ]');
      assert.equal(await p.text('#live-tag'), c.live);
    }

    // Attached without any "meta": the session runs and vibration is probed.
    s.clearCalls();
    s.push('status', ATTACHED);
    await until(() => s.callsTo('/haptics').length === 1, 3000, 'vibration probe');
    assert.match(await p.text('#session-tag'), /^\[ SESIÓN ACTIVA · 00:0\d \]$/);
    assert.equal(await p.text('#cc-server'), 'Sesión en curso con el mando');
    assert.equal(await p.text('#cc-bridge'), 'sesión en curso');
    assert.equal(await p.text('#conn-state'), 'CONECTADO');

    // The stream drops: host down, session over, and a new stream 2 s later.
    const dropped = Date.now();
    s.dropStreams();
    await until(async () => (await p.text('#cc-server')) === 'El anfitrión no responde', 3000, 'host down');
    assert.equal(await p.text('#conn-state'), 'SIN CONEXIÓN');
    assert.equal(await p.text('#cc-bridge'), 'no responde');
    assert.equal(await p.text('#session-tag'), '[ SIN SESIÓN ]');
    await until(() => s.callsTo('/stream').some((c) => c.at > dropped), 5000, 'reconnection');
    const again = s.callsTo('/stream').find((c) => c.at > dropped);
    assert.ok(again.at - dropped >= 1800, `reconnected after ${again.at - dropped} ms`);
    await until(async () => (await p.page.getAttribute('#cn-server', 'class')).includes('bad') &&
      (await p.text('#cn-server .cn-val')) === 'sin conexión', 3000, 'chain after reconnection');
  });
});

test('pad events move the drawing, light pressed buttons and count presses', async () => {
  await withPage({}, async (p) => {
    const s = p.server;
    s.push('status', ATTACHED);
    const A = 1 << 4, LB = 1 << 12, UP = 1 << 8;
    s.push('pad', padEvent({ n: 1, lx: 1, ly: 0.5, lt: 0.5, pressed: ['a', 'lb', 'up'], buttons: A | LB | UP, raw: [32767, -16384, 0, 0, 512, 0] }));
    await until(async () => (await p.page.getAttribute('#ls', 'transform')) === 'translate(22.00 -11.00)', 3000, 'left stick moved');
    const lit = await p.page.evaluate(() => ['b-a', 'g-b-a', 't-a', 'lb', 'lb-t', 'g-lb', 'dp-up', 'b-b', 'rb', 'dp-down', 'ls', 'rs']
      .map((id) => [id, document.getElementById(id).classList.contains('on')]));
    assert.deepEqual(Object.fromEntries(lit), {
      'b-a': true, 'g-b-a': true, 't-a': true, lb: true, 'lb-t': true, 'g-lb': true, 'dp-up': true,
      'b-b': false, rb: false, 'dp-down': false, ls: true, rs: false,
    });
    assert.equal(await p.page.getAttribute('#lt', 'height'), '29.00');
    assert.equal(await p.text('#lt-v'), '50 %');
    assert.equal(await p.text('#pos-l'), '+1.00 +0.50');
    assert.equal(await p.text('#live-tag'), '[ EN VIVO ]');
    assert.equal(await p.page.getAttribute('[data-bit="4"]', 'class'), 'tile on');

    // Release, press A again: two presses on rising edges only.
    s.push('pad', padEvent({ n: 2, buttons: A, pressed: ['a'] }));
    s.push('pad', padEvent({ n: 3 }));
    s.push('pad', padEvent({ n: 4, buttons: A, pressed: ['a'], rx: 0.04, ry: 0.0 }));
    await until(async () => (await p.text('[data-bit="4"] .tc')) === '2', 3000, 'two presses of A');
    assert.equal(await p.text('[data-bit="12"] .tc'), '1');
    assert.equal(await p.text('#gip-line'), 'GIP · 4 informes · 4 pulsaciones');
    assert.equal(await p.page.getAttribute('#ls', 'transform'), 'translate(0.00 0.00)');
    assert.equal(await p.page.evaluate(() => document.getElementById('rs').classList.contains('on')), false, '4 % of travel stays dark');
    assert.equal(await p.page.evaluate(() => document.getElementById('b-a').classList.contains('on')), true);

    // Announcing: the notice shows and the drawing stays where it was.
    s.push('pad', padEvent({ n: 4, mode: 'announcing', lx: -1, pressed: ['b'] }));
    await until(() => p.page.isVisible('#pad-notice'), 3000, 'announcing notice');
    assert.equal(await p.text('#pad-notice'), 'El mando se está anunciando; esperando a que el sistema lo inicialice…');
    assert.equal(await p.page.getAttribute('#ls', 'transform'), 'translate(0.00 0.00)');
    assert.equal(await p.page.evaluate(() => document.getElementById('b-b').classList.contains('on')), false);
    assert.equal(await p.text('#live-tag'), '[ ANUNCIÁNDOSE ]');

    // A status without a controller ends the session and resets the drawing.
    s.push('status', { text: '', online: false });
    await until(async () => (await p.text('#session-tag')) === '[ SIN SESIÓN ]', 3000, 'session end');
    assert.equal(await p.page.evaluate(() => document.getElementById('b-a').classList.contains('on')), false);
    assert.equal(await p.text('[data-bit="4"] .tc'), '0');
    assert.equal(await p.page.isVisible('#pad-notice'), false);
  });
});

test('vibration card: probe replies, pattern calls and uistate on every change', async () => {
  let probe = { available: true, via: 'puente' };
  let vibrateReply = { ok: false, error: 'motor ocupado' };
  await withPage({ routes: { '/haptics': () => probe, '/vibrate': () => vibrateReply } }, async (p) => {
    const s = p.server;
    const uistates = () => s.callsTo('/uistate').map((c) => c.query.s);
    s.push('status', ATTACHED);
    await until(async () => !(await p.page.isDisabled('[data-pattern="fuerte"]')), 3000, 'patterns enabled');
    assert.deepEqual(uistates(), ['vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=puente']);

    await p.page.click('[data-pattern="fuerte"]');
    await until(async () => (await p.text('#vib-msg')) === 'No se pudo enviar: motor ocupado', 3000, 'send failure text');
    assert.deepEqual(s.callsTo('/vibrate').map((c) => c.query), [{ motor: 'lm', pattern: 'fuerte' }]);

    vibrateReply = { ok: true, via: 'puente', info: 'hecho' };
    await p.page.click('[data-motor="rt"]');
    await p.page.click('[data-mode="trig"]');
    await p.page.click('[data-motor="rt"]'); // no change, nothing sent
    await until(async () => !(await p.page.isDisabled('[data-pattern="pulso"]')), 3000, 'patterns enabled again');
    await p.page.click('[data-pattern="pulso"]');
    await until(() => s.callsTo('/vibrate').length === 2, 3000, 'second pattern');
    assert.deepEqual(s.callsTo('/vibrate')[1].query, { motor: 'rt', pattern: 'pulso' });
    assert.deepEqual(uistates().slice(1), [
      'vibration.motor=rt;vibration.mode=off;vibration.available=1;vibration.via=puente',
      'vibration.motor=rt;vibration.mode=trig;vibration.available=1;vibration.via=puente',
    ]);

    // Probe outcomes, each after a fresh attachment.
    const probes = [
      { reply: { available: false, reason: 'sin mando adjunto' }, msg: 'No disponible: sin mando adjunto.' },
      { reply: { available: false }, msg: 'No disponible: sin salida háptica.' },
      { reply: { drop: true }, msg: 'No disponible: el anfitrión no responde.' },
      { reply: { available: true, via: 'windows' }, msg: 'Disponible a través del mando local de Windows.' },
    ];
    for (const c of probes) {
      probe = c.reply;
      s.push('status', { text: 'otra vez', online: true });
      s.push('status', ATTACHED);
      await until(async () => (await p.text('#vib-msg')) === c.msg, 3000, c.msg);
      assert.equal(await p.page.isDisabled('[data-pattern="suave"]'), !c.reply.available);
    }
    assert.equal(uistates().pop(), 'vibration.motor=rt;vibration.mode=trig;vibration.available=1;vibration.via=windows');

    // A choice made on the phone is shown but not sent back.
    const before = uistates().length;
    s.push('action', { motor: 'lt' });
    s.push('action', { mode: 'main' });
    await until(async () => (await p.page.getAttribute('[data-mode="main"]', 'class')).includes('sel'), 3000, 'mode from phone');
    assert.ok((await p.page.getAttribute('[data-motor="lt"]', 'class')).includes('sel'));
    await sleep(150);
    assert.equal(uistates().length, before);
  });
});

test('trigger mode: rumble levels, one call in flight, newest levels win, zeros on APAGADO', async () => {
  const spans = [];
  let active = 0, maxActive = 0;
  let rumbleReply = { ok: true };
  const rumble = async () => {
    active++;
    maxActive = Math.max(maxActive, active);
    const start = Date.now();
    await sleep(250);
    spans.push({ start, end: Date.now() });
    active--;
    return rumbleReply;
  };
  await withPage({ routes: { '/rumble': rumble } }, async (p) => {
    const s = p.server;
    const levels = () => s.callsTo('/rumble').map((c) => [c.query.lt, c.query.rt, c.query.lm, c.query.rm].join(','));
    s.push('status', ATTACHED);
    await until(async () => !(await p.page.isDisabled('[data-pattern="fuerte"]')), 3000, 'vibration available');
    await p.page.click('[data-mode="trig"]');

    s.push('pad', padEvent({ n: 1, lt: 0.5 }));
    await until(() => levels().length === 1, 3000, 'first rumble');
    // While it is pending: three newer levels and one that moved by less than 2.
    s.push('pad', padEvent({ n: 2, lt: 0.6 }));
    s.push('pad', padEvent({ n: 3, lt: 0.7, rt: 0.2 }));
    s.push('pad', padEvent({ n: 4, lt: 0.8, rt: 0.3 }));
    s.push('pad', padEvent({ n: 5, lt: 0.81, rt: 0.3 }));
    await until(() => levels().length === 2, 3000, 'second rumble');
    await sleep(400);
    assert.deepEqual(levels(), ['50,0,0,0', '80,30,0,0']);
    assert.equal(maxActive, 1);
    assert.ok(spans[1].start - spans[0].start >= 50);

    // A failed call shows its error.
    rumbleReply = { ok: false, error: 'cola llena' };
    s.push('pad', padEvent({ n: 6, lt: 0.9, rt: 0.3 }));
    await until(async () => (await p.text('#vib-msg')) === 'No se pudo enviar: cola llena', 3000, 'rumble failure text');
    rumbleReply = { ok: true };

    // Switching to APAGADO with a motor on sends one call with four zeros.
    await p.page.click('[data-mode="off"]');
    await until(() => levels().length === 4, 3000, 'zeros');
    await sleep(300);
    assert.deepEqual(levels().slice(2), ['90,30,0,0', '0,0,0,0']);
    s.push('pad', padEvent({ n: 7, lt: 0.4 }));
    await sleep(300);
    assert.equal(levels().length, 4, 'no rumble with the mode off');

    // MANDO drives the main motors; releasing the triggers sends zeros at once.
    await p.page.click('[data-mode="main"]');
    s.push('pad', padEvent({ n: 8, lt: 0.3, rt: 0.42 }));
    await until(() => levels().length === 5, 3000, 'main motors');
    await sleep(300);
    s.push('pad', padEvent({ n: 9, lt: 0, rt: 0 }));
    await until(() => levels().length === 6, 3000, 'release');
    assert.deepEqual(levels().slice(4), ['0,0,30,42', '0,0,0,0']);
    assert.equal(maxActive, 1);
  });
});

test('pairing row: digits kept, length rule, replies', async () => {
  let pairReply = null;
  await withPage({ routes: { '/__pair': (q) => (pairReply ? pairReply(q) : { ok: true }) } }, async (p) => {
    const s = p.server;
    await p.page.keyboard.press('Control+3');
    assert.equal(await p.page.isVisible('#pair-row'), false);
    const cases = [
      { typed: '1234567', sent: '123456', reply: () => ({ ok: true }), msg: 'Enviado. Conectando…', hidden: true },
      { typed: '12 34 5a6', sent: '123456', reply: () => ({ ok: false, error: '6 dígitos' }), msg: 'No válido, revisa los dígitos.', hidden: false },
      { typed: '12345', sent: null, reply: null, msg: 'Son 6 dígitos.', hidden: false },
      { typed: '654321', sent: '654321', reply: () => ({ drop: true }), msg: 'Error al enviar.', hidden: false },
    ];
    for (const c of cases) {
      s.push('pairing', { needed: true });
      await until(() => p.page.isVisible('#pair-row'), 3000, 'pairing row');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pair-input');
      await p.page.fill('#pair-input', '');
      await p.page.type('#pair-input', c.typed);
      pairReply = c.reply;
      const before = s.callsTo('/__pair').length;
      await p.page.press('#pair-input', 'Enter');
      await until(async () => (await p.text('#pair-msg')) === c.msg, 3000, c.msg);
      const calls = s.callsTo('/__pair');
      if (c.sent === null) assert.equal(calls.length, before);
      else assert.deepEqual(calls.slice(before).map((x) => x.query.code), [c.sent]);
      assert.equal(await p.page.isVisible('#pair-row'), !c.hidden);
    }
    // "pairing" false hides the row and reloads the paired servers.
    const peersBefore = s.callsTo('/__peers').length;
    s.push('pairing', { needed: false });
    await until(() => s.callsTo('/__peers').length === peersBefore + 1, 3000, 'peers reload');
    assert.equal(await p.page.isVisible('#pair-row'), false);
  });
});

test('paired servers: chips, forget and reload', async () => {
  let peers = [{ id: 'srv01', label: 'Pixel de Ana' }, { id: 'srv02', label: '' }];
  await withPage({
    routes: {
      '/__peers': () => ({ peers }),
      '/__peers/forget': (q) => { peers = peers.filter((x) => x.id !== q.id); return { ok: true }; },
    },
  }, async (p) => {
    await p.page.keyboard.press('Control+3');
    await until(async () => (await p.page.$$('#peers .chip')).length === 2, 3000, 'two chips');
    assert.deepEqual(await p.page.$$eval('#peers .chip > span', (e) => e.map((x) => x.textContent)), ['Pixel de Ana', 'srv02']);
    await p.page.click('[data-peer="srv01"]');
    await until(async () => (await p.page.$$('#peers .chip')).length === 1, 3000, 'one chip');
    assert.deepEqual(p.server.callsTo('/__peers/forget').map((c) => c.query), [{ id: 'srv01' }]);
    await p.page.click('[data-peer="srv02"]');
    await until(async () => (await p.text('#peers')) === 'Ninguno', 3000, 'empty list');
  });
});

test('settings: toggles, server, accent', async () => {
  await withPage({}, async (p) => {
    const s = p.server;
    await p.page.keyboard.press('Control+3');
    await until(() => s.callsTo('/__peers').length >= 1, 3000, 'settings loaded');
    const toggles = [
      { key: 'start_with_windows', first: '1' },
      { key: 'start_hidden', first: '1' },
      { key: 'close_to_tray', first: '0' },
      { key: 'auto_attach', first: '0' },
      { key: 'notifications', first: '1' },
      { key: 'encryption', first: '0' },
    ];
    for (const tg of toggles) {
      const sel = `[data-cfg-key="${tg.key}"]`;
      assert.equal(await p.page.getAttribute(sel, 'aria-pressed'), tg.first === '1' ? 'false' : 'true');
      s.clearCalls();
      await p.page.click(sel);
      await p.page.click(sel);
      await until(() => s.callsTo('/config/set').length === 2, 3000, tg.key);
      const second = tg.first === '1' ? '0' : '1';
      assert.deepEqual(s.callsTo('/config/set').map((c) => c.query), [{ key: tg.key, value: tg.first }, { key: tg.key, value: second }]);
    }

    // Server: empty is ignored; the button and Enter both send; the returned config is applied.
    s.clearCalls();
    await p.page.fill('#server-input', '   ');
    await p.page.click('#server-go');
    await p.page.fill('#server-input', '10.1.2.3:7000');
    await p.page.click('#server-go');
    await p.page.fill('#server-input', '10.9.9.9:7001');
    await p.page.press('#server-input', 'Enter');
    await until(() => s.callsTo('/config/set').length === 2, 3000, 'server calls');
    assert.deepEqual(s.callsTo('/config/set').map((c) => c.query), [
      { key: 'server', value: '10.1.2.3:7000' }, { key: 'server', value: '10.9.9.9:7001' },
    ]);

    // Accent: a swatch applies at once and is saved; a dark accent gets a light text colour;
    // anything but six hex digits is ignored.
    const css = () => p.page.evaluate(() => {
      const st = getComputedStyle(document.documentElement);
      return [st.getPropertyValue('--acc').trim(), st.getPropertyValue('--acc-soft').trim(), st.getPropertyValue('--acc-ink').trim()];
    });
    s.clearCalls();
    await p.page.click('[data-accent="57D7E2"]');
    assert.deepEqual(await css(), ['#57D7E2', 'rgba(87, 215, 226, 0.13)', '#15170c']);
    await until(() => s.callsTo('/config/set').length === 1, 3000, 'accent saved');
    assert.deepEqual(s.callsTo('/config/set')[0].query, { key: 'accent', value: '57D7E2' });
    s.state.config.accent = '1f2a6b';
    await p.page.evaluate(() => window.zpCfg());
    await until(async () => (await css())[0] === '#1f2a6b', 3000, 'accent from config');
    assert.equal((await css())[2], '#f4f6f8');
    s.state.config.accent = '#12ab3';
    await p.page.evaluate(() => window.zpCfg());
    await sleep(300);
    assert.equal((await css())[0], '#1f2a6b');
  });
});

test('language: switching re-translates every marked element and tells the program', async () => {
  const msgs = loadBundle();
  await withPage({}, async (p) => {
    await until(() => p.server.callsTo('/config/set').length === 1, 3000, 'start-up language');
    p.server.clearCalls();
    await p.page.keyboard.press('Control+3');
    await p.page.click('#lang-open');
    assert.equal(await p.page.isVisible('#langsheet'), true);
    await p.page.click('[data-lang="en"]');
    await until(() => p.server.callsTo('/config/set').length === 1, 3000, 'language setting');
    assert.deepEqual(p.server.callsTo('/config/set')[0].query, { key: 'language', value: 'en' });
    assert.deepEqual(await p.ipc(), ['lang:es', 'lang:en']);
    const wrong = await p.page.evaluate((en) => {
      const bad = [];
      document.querySelectorAll('[data-i18n]').forEach((el) => {
        if (el.textContent !== en[el.dataset.i18n]) bad.push(el.dataset.i18n);
      });
      document.querySelectorAll('[data-i18n-title]').forEach((el) => {
        if (el.getAttribute('title') !== en[el.dataset.i18nTitle]) bad.push('title:' + el.dataset.i18nTitle);
      });
      document.querySelectorAll('[data-i18n-ph]').forEach((el) => {
        if (el.getAttribute('placeholder') !== en[el.dataset.i18nPh]) bad.push('ph:' + el.dataset.i18nPh);
      });
      return bad;
    }, msgs.en);
    assert.deepEqual(wrong, []);
    const marked = await p.page.$$eval('[data-i18n], [data-i18n-title], [data-i18n-ph]', (e) => e.length);
    assert.ok(marked > 120, `only ${marked} marked elements`);
    // The page's own texts follow.
    assert.equal(await p.text('#conn-state'), 'OFFLINE');
    assert.equal(await p.text('#session-tag'), '[ NO SESSION ]');
    assert.equal(await p.text('#lang-open'), 'English');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('tarvellon_lang')), 'en');
    assert.equal(await p.page.getAttribute('html', 'lang'), 'en');
  });
});

test('initial language: stored choice, then the browser language, else English', async () => {
  const cases = [
    { stored: 'fr', locale: 'fr-FR', want: 'en' },
    { stored: null, locale: 'es-ES', want: 'es' },
    { stored: null, locale: 'en-GB', want: 'en' },
    { stored: null, locale: 'de-DE', want: 'en' },
    { stored: 'en', locale: 'es-ES', want: 'en' },
    { stored: 'es', locale: 'en-US', want: 'es' },
  ];
  for (const c of cases) {
    await withPage({ storedLang: c.stored, locale: c.locale }, async (p) => {
      await until(() => p.server.callsTo('/config/set').length === 1, 3000, 'language sent');
      assert.equal(await p.page.evaluate(() => window.I18N.getLang()), c.want, JSON.stringify(c));
      assert.deepEqual(p.server.callsTo('/config/set')[0].query, { key: 'language', value: c.want });
      assert.deepEqual(await p.ipc(), ['lang:' + c.want]);
    });
  }
});

test('transport: unknown calls are refused without a request; parameters are encoded', async () => {
  await withPage({}, async (p) => {
    await until(() => p.server.callsTo('/config/set').length === 1 && p.server.callsTo('/__peers').length === 1, 3000, 'start-up calls');
    await sleep(300);
    const before = p.server.calls.length;
    const out = await p.page.evaluate(() => document.zpTransport.call('borrarTodo', { x: 1 }).then(() => 'resolved', (e) => e.message));
    assert.equal(out, 'llamada desconocida: borrarTodo');
    await sleep(200);
    // The browser may fetch its tab icon at any moment; that request is not the page's.
    assert.deepEqual(p.server.calls.slice(before).filter((c) => c.path !== '/favicon.ico'), []);

    const reply = await p.page.evaluate(() => document.zpTransport.call('note', { t: 'a b&c=ñ' }));
    assert.deepEqual(reply, { ok: true });
    const note = p.server.callsTo('/note')[0];
    assert.equal(note.target, '/note?t=a%20b%26c%3D%C3%B1');
    const diag = await p.page.evaluate(() => document.zpTransport.call('diag'));
    assert.equal(typeof diag, 'string');
    assert.ok(diag.startsWith('init=0'));
    const t = await p.page.evaluate(() => ({
      base: document.zpTransport.BASE,
      events: document.zpTransport.EVENTS,
      global: typeof window.zpTransport,
    }));
    assert.equal(t.base, p.server.url.replace(/\/$/, ''));
    assert.deepEqual(t.events, ['info', 'meta', 'status', 'pad', 'haptic', 'devices', 'latency', 'action', 'trace', 'pairing']);
    assert.equal(t.global, 'undefined');
  });
});

test('device selector and alias', async () => {
  await withPage({}, async (p) => {
    const s = p.server;
    const one = [{ name: 'Mando uno', meta: '045e:0b12', vid: '045e', pid: '0b12', inUse: true, current: true }];
    s.push('devices', one);
    await until(async () => (await p.text('#devsel-name')) === 'Mando uno', 3000, 'one device');
    await p.page.click('#devsel-btn');
    assert.equal(await p.page.isVisible('#devlist'), false, 'a single device is a plain label');

    s.push('devices', [
      ...one,
      { name: 'Otro', meta: '2dc8:3106', vid: '2dc8', pid: '3106', inUse: true, current: false },
      { name: 'Libre', meta: '0f0d:00c1', vid: '0f0d', pid: '00c1', inUse: false, current: false },
    ]);
    s.push('info', { addr: '192.168.1.40:7000', usbipPort: 3240 });
    await until(async () => (await p.page.getAttribute('#devsel-btn', 'class')) === 'multi', 3000, 'three devices');
    await p.page.click('#devsel-btn');
    assert.deepEqual(await p.page.$$eval('.dl-item .dl-tag', (e) => e.map((x) => x.textContent)), ['MOSTRANDO', 'EN USO POR OTRO', 'LIBRE']);
    await p.page.click('.dl-item >> nth=0');
    assert.equal(await p.page.isVisible('#devlist'), false);
    await p.page.click('#devsel-btn');
    await p.page.click('.dl-item >> nth=2');
    await until(() => s.callsTo('/select').length === 1, 3000, 'select');
    assert.deepEqual(s.callsTo('/select').map((c) => c.query), [{ vid: '0f0d', pid: '00c1' }]);
    await p.page.click('#devsel-btn');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.isVisible('#devlist'), false);
    assert.equal(await p.text('#cc-addr'), '192.168.1.40:7000');
    assert.equal(await p.text('#info-port'), '127.0.0.1:3240');

    // Rename: Enter stores under the meta text, Escape cancels, the device's own name clears it.
    s.push('meta', { name: 'Mando uno', meta: '045e:0b12', server: 'Pixel' });
    await until(async () => (await p.text('#dev-meta')) === '045e:0b12 · Pixel', 3000, 'meta');
    const rename = async (value, key) => {
      await p.page.click('#dev-rename');
      await p.page.fill('#dev-name-input', value);
      await p.page.press('#dev-name-input', key);
    };
    await rename('Mi mando', 'Enter');
    assert.equal(await p.text('#dev-name'), 'Mi mando');
    assert.equal(await p.text('#devsel-name'), 'Mi mando');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('zp-alias:045e:0b12')), 'Mi mando');
    await rename('Descartado', 'Escape');
    assert.equal(await p.text('#dev-name'), 'Mi mando');
    await rename('Mando uno', 'Enter');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('zp-alias:045e:0b12')), null);
    await rename('Otra vez', 'Enter');
    await rename('', 'Enter');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('zp-alias:045e:0b12')), null);
    assert.equal(await p.text('#dev-name'), 'Mando uno');
  });
});

test('globals, fonts, background picture and scaling', async () => {
  await withPage({}, async (p) => {
    // Own globals beyond a blank page: only what the scripts publish on purpose (+ the stubs).
    const extra = await p.page.evaluate(async () => {
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const blank = new Set(Object.getOwnPropertyNames(frame.contentWindow));
      frame.remove();
      return Object.getOwnPropertyNames(window).filter((n) => !blank.has(n)).sort();
    });
    assert.deepEqual(extra, ['I18N', '__I18N_MESSAGES', 't', 'zpCfg', 'zpNav']);

    const fonts = await p.page.evaluate(async () => {
      await document.fonts.ready;
      return [document.fonts.check('700 16px "Space Grotesk"'), document.fonts.check('400 16px "IBM Plex Mono"'),
        Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight).sort()];
    });
    assert.equal(fonts[0], true);
    assert.equal(fonts[1], true);
    assert.ok(fonts[2].length >= 2, JSON.stringify(fonts[2]));
    assert.equal(p.server.callsTo('/__bg').length, 1);

    const cases = [
      { w: 1500, h: 800, m: 'matrix(1, 0, 0, 1, 0, 0)' },
      { w: 750, h: 600, m: 'matrix(0.5, 0, 0, 0.5, 0, 100)' },
      { w: 1920, h: 800, m: 'matrix(1, 0, 0, 1, 210, 0)' },
    ];
    for (const c of cases) {
      await p.page.setViewportSize({ width: c.w, height: c.h });
      await until(async () => (await p.page.$eval('#app', (e) => getComputedStyle(e).transform)) === c.m, 3000, c.m);
    }
  });
});

test('phone-host transport: synchronous host calls, events on a message port', async () => {
  const init = () => {
    window.__hostCalls = [];
    window.zpHost = {
      call(text) {
        const m = JSON.parse(text);
        window.__hostCalls.push(m);
        if (m.name === 'diag') return JSON.stringify({ ok: true, text: 'informe del anfitrión' });
        if (m.name === 'peers') return '<no es json>';
        if (m.name === 'config') return JSON.stringify({ server: 'telefono', servers: [], accent: '57D7E2' });
        return JSON.stringify({ ok: true });
      },
    };
  };
  await withPage({ initScript: init, noStream: true }, async (p) => {
    const calls = () => p.page.evaluate(() => window.__hostCalls);
    await until(async () => (await calls()).length >= 3, 3000, 'start-up host calls');
    assert.deepEqual(await calls(), [
      { name: 'config', params: {} },
      { name: 'cfg', params: { key: 'language', value: 'es' } },
      { name: 'peers', params: {} },
    ]);
    assert.equal(await p.page.evaluate(() => document.zpTransport.call('peers').then((r) => JSON.stringify(r))),
      '{"ok":false,"error":"respuesta no válida"}');
    assert.equal(await p.page.evaluate(() => document.zpTransport.call('diag')), 'informe del anfitrión');
    assert.equal(await p.page.evaluate(() => document.zpTransport.call('x').catch((e) => e.message)), 'llamada desconocida: x');
    assert.equal(await p.page.inputValue('#server-input'), 'telefono');

    await p.page.evaluate(() => {
      const ch = new MessageChannel();
      window.__port = ch.port1;
      window.postMessage('zp', '*', [ch.port2]);
    });
    await p.page.evaluate(() => {
      window.__port.postMessage({ ev: 'meta', data: { name: 'Mando del teléfono', meta: '', server: 'tel' } });
      window.__port.postMessage({ ev: 'status', data: '{"text":"","online":true}' });
      window.__port.postMessage({ ev: 'status', data: '{roto' });
    });
    await until(async () => (await p.text('#session-tag')).startsWith('[ SESIÓN ACTIVA'), 3000, 'session through the port');
    assert.equal(await p.text('#devsel-name'), 'Mando del teléfono');
    assert.equal(await p.text('#conn-state'), 'CONECTADO');
    // Nothing went over HTTP besides the document and its picture.
    assert.deepEqual([...new Set(p.server.calls.map((c) => c.path))].filter((x) => x !== '/favicon.ico').sort(), ['/', '/__bg']);
  });
});
