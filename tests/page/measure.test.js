'use strict';
// Measurements and animations, on a fake clock so that every interval is exact.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, sleep, padEvent } = require('./helpers.js');

const ATTACHED = { text: '', online: true };
const A = 1 << 4;

async function withClockPage(opts, body) {
  const p = await openPage(Object.assign({ clock: true }, opts));
  // Each pad carries a unique hex text; onPad writes it at once, so it tells when a pad landed.
  let seq = 0;
  p.pad = async (over = {}) => {
    seq++;
    const hex = 'aa ' + seq.toString(16).padStart(4, '0');
    p.server.push('pad', padEvent(Object.assign({ hex }, over)));
    await until(async () => (await p.page.textContent('#hex-dump')) === hex, 3000, 'pad ' + seq);
  };
  p.run = (ms) => p.page.clock.runFor(ms);
  try {
    await body(p);
    assert.deepEqual(p.errors, [], 'script errors on the page');
  } finally {
    await p.close();
  }
}

test('intervals, percentiles, lost and out-of-order reports, rate', async () => {
  await withClockPage({}, async (p) => {
    p.server.push('status', ATTACHED);
    const ns = [1, 2, 3, 5, 4];
    for (let i = 6; i <= 20; i++) ns.push(i);
    for (let i = 0; i < ns.length; i++) {
      if (i > 0) await p.run(i === 10 ? 8 : 4);
      await p.pad({ n: ns[i] });
    }
    // Opening the screen paints it at once, at a time the test knows.
    await p.run(900);
    await p.page.keyboard.press('Control+2');
    const get = (id) => p.page.textContent('#' + id);
    assert.equal(await get('dist-count'), '19 intervalos · 60 s');
    assert.equal(await p.page.isVisible('#dist-body'), true);
    assert.equal(await get('dist-p50'), '4.00 ms');
    assert.equal(await get('dist-p99'), '8.00 ms');
    assert.equal(await get('dist-jitter'), '4.00 ms');
    assert.equal(await get('dist-max'), '10.4 ms');
    const bins = await p.page.$$eval('#dist-chart .bin', (b) => b.map((x) => x.style.height));
    assert.equal(bins.length, 24);
    assert.equal(bins[9], '100%');
    assert.ok(Math.abs(parseFloat(bins[18]) - (100 / 18)) < 0.01, bins[18]);
    assert.equal(bins.filter((h) => h !== '0%').length, 2);
    assert.equal(await get('stab-lost'), '1 4.76 %');
    assert.equal(await get('stab-ooo'), '1');
    // The span covered is only 80 ms: the rate is the number of reports in the last second.
    assert.equal(await get('stab-rate'), '20 Hz');
    await p.page.keyboard.press('Control+1');
    await p.run(100);
    await p.page.keyboard.press('Control+2');
    assert.equal(await get('stab-rate'), '— Hz');

    // Once 0.7 to 1.1 s are covered, the rate follows the report counter n.
    await p.page.keyboard.press('Control+1');
    let n = 100;
    for (let i = 0; i < 12; i++) { await p.run(100); await p.pad({ n }); n += 2; }
    await p.page.keyboard.press('Control+2');
    assert.equal(await get('stab-rate'), '20 Hz');
    assert.equal(await get('cc-rate'), '20 Hz');
    await p.page.keyboard.press('Control+1');
    await p.run(3000); // at least one page tick with the last report 2 s old or more
    assert.equal(await p.page.textContent('#cn-reports .cn-val'), 'en reposo');
  });
});

test('fewer than 10 intervals and fewer than 3 reports show nothing yet', async () => {
  await withClockPage({}, async (p) => {
    p.server.push('status', ATTACHED);
    await p.page.keyboard.press('Control+2');
    await p.pad({ n: 1 });
    await p.run(4);
    await p.pad({ n: 5 });
    await p.run(1000);
    assert.equal(await p.page.isVisible('#dist-empty'), true);
    assert.equal(await p.page.textContent('#stab-lost'), '——');
    for (let i = 0; i < 9; i++) { await p.run(4); await p.pad({ n: 6 + i }); }
    await p.run(1000);
    assert.equal(await p.page.isVisible('#dist-empty'), false);
    assert.equal(await p.page.textContent('#stab-lost'), '3 21.43 %');
  });
});

test('latency card: figures while fresh, dashes after 10 s', async () => {
  await withClockPage({}, async (p) => {
    p.server.push('status', ATTACHED);
    await until(async () => (await p.page.textContent('#session-tag')).startsWith('[ SESIÓN ACTIVA'), 3000, 'session');
    await p.page.keyboard.press('Control+2');
    await p.run(1000);
    assert.equal(await p.page.textContent('#lat-median'), '——');
    assert.equal(await p.page.textContent('#lat-note'), 'Esperando la primera medida…');
    p.server.push('latency', { medianUs: 4200, p95Us: 6900, maxUs: 11800, rttMinUs: 2600, samples: 412, windowMs: 10000 });
    await until(async () => (await p.page.textContent('#lat-median')) === '4.2 ms', 3000, 'latency figures');
    const figs = await p.page.$$eval('#lat-card .fv', (e) => e.map((x) => x.textContent));
    assert.deepEqual(figs, ['4.2 ms', '6.9 ms', '2.7 ms', '11.8 ms', '412']);
    assert.equal(await p.page.textContent('#lat-note'), 'Precisión ± 1.3 ms (mitad del viaje de ida y vuelta mínimo).');
    await p.run(9000);
    assert.equal(await p.page.textContent('#lat-median'), '4.2 ms');
    await p.run(3000);
    assert.equal(await p.page.textContent('#lat-median'), '——');
    assert.equal(await p.page.textContent('#lat-note'), 'Todavía no se mide nada.');
  });
});

test('reaction test: five turns, too-soon restart, median net of the latency', async () => {
  // Math.random() = 0 makes every wait exactly 1.5 s.
  await withClockPage({ initScript: () => { Math.random = () => 0; } }, async (p) => {
    const light = () => p.page.textContent('#react-light');
    await p.page.keyboard.press('Control+2');
    assert.equal(await light(), 'Necesita un mando adjunto.');
    assert.equal(await p.page.isDisabled('#react-start'), true);
    p.server.push('status', ATTACHED);
    await until(async () => !(await p.page.isDisabled('#react-start')), 3000, 'start enabled');
    p.server.push('latency', { medianUs: 4200, p95Us: 6900, maxUs: 11800, rttMinUs: 2600, samples: 412, windowMs: 10000 });
    await p.page.click('#react-start');
    let n = 1;
    const pressA = async () => { await p.pad({ n: n++, buttons: A, pressed: ['a'] }); await p.pad({ n: n++ }); };

    // Too soon, then the turn restarts 1.2 s later.
    await p.run(1000);
    assert.equal(await light(), 'Espera…');
    await pressA();
    assert.equal(await light(), 'Demasiado pronto: espera a que se encienda.');
    await p.run(1200);
    assert.equal(await light(), 'Espera…');

    const times = [250, 300, 200, 350, 400];
    for (let i = 0; i < times.length; i++) {
      if (i === 4) p.server.push('latency', { medianUs: 4200, p95Us: 6900, maxUs: 11800, rttMinUs: 2600, samples: 412, windowMs: 10000 });
      await p.run(1499);
      assert.equal(await light(), 'Espera…');
      assert.equal(await p.page.textContent('#react-status'), `ronda ${i + 1} de 5`);
      await p.run(1);
      assert.equal(await light(), '¡YA! Pulsa A');
      await p.run(times[i]);
      await pressA();
      if (i < 4) {
        await p.run(899);
        assert.equal(await light(), 'Espera…');
        await p.run(1);
      }
    }
    assert.equal(await light(), 'Mediana: 300 ms');
    assert.equal(await p.page.textContent('#react-status'), 'Neto: 296 ms (descontado el retardo de 4.2 ms)');
    assert.equal(await p.page.textContent('#react-times'), '250 · 300 · 200 · 350 · 400');
    assert.equal(await p.page.textContent('#react-start'), 'Repetir');
  });
});

test('trigger curve and stick drift', async () => {
  await withClockPage({}, async (p) => {
    p.server.push('status', ATTACHED);
    let n = 1;
    for (const lt of [0, 0.1, 0.5, 0.9, 0.6, 0.3, 0.12, 0.12]) { await p.pad({ n: n++, lt }); await p.run(10); }
    await p.page.keyboard.press('Control+2');
    await p.page.click('[data-tool="curve"]');
    await p.run(20);
    const stat = (id) => p.page.textContent('#cv-lt-' + id);
    assert.deepEqual([await stat('onset'), await stat('bottom'), await stat('rest')], ['10.0 %', '90.0 %', '12.0 %'], 'curve');
    await p.page.click('#curve-reset');
    assert.equal(await stat('onset'), '—');

    // Both sticks resting for more than 450 ms: drift is the mean magnitude.
    await p.page.keyboard.press('Control+1');
    const drift = () => Promise.all([p.page.textContent('#drift-l'), p.page.textContent('#drift-r')]);
    for (let i = 0; i < 6; i++) { await p.pad({ n: n++, lx: 0.02, rx: 0.031 }); await p.run(50); }
    await p.run(20);
    assert.deepEqual(await drift(), ['Deriva: deja los sticks quietos', 'Deriva: deja los sticks quietos']);
    for (let i = 0; i < 6; i++) { await p.pad({ n: n++, lx: 0.02, rx: 0.031 }); await p.run(50); }
    await p.run(20);
    assert.deepEqual(await drift(), ['Deriva: 2.0 % · perceptible', 'Deriva: 3.1 % · defectuoso']);
    await p.page.click('#sticks-reset');
    assert.deepEqual(await drift(), ['Deriva: deja los sticks quietos', 'Deriva: deja los sticks quietos']);
    // A stick moving past 0.35 is not resting.
    for (let i = 0; i < 12; i++) { await p.pad({ n: n++, lx: 0.5, rx: 0.005 }); await p.run(50); }
    await p.run(20);
    assert.deepEqual(await drift(), ['Deriva: deja los sticks quietos', 'Deriva: deja los sticks quietos']);
  });
});

test('haptic levels, phone patterns with their timing, and the demo', async () => {
  await withClockPage({}, async (p) => {
    const bars = () => p.page.evaluate(() => ['lt', 'lm', 'rm', 'rt'].map((m) => document.getElementById('vb-' + m).style.width));
    const glow = (m) => p.page.evaluate((id) => document.getElementById(id).style.opacity, 'glow-' + m);
    p.server.push('status', ATTACHED);
    p.server.push('haptic', { lt: 0, rt: 10, lm: 60, rm: 30 });
    await until(async () => (await bars())[1] === '60%', 3000, 'haptic bars');
    assert.deepEqual(await bars(), ['0%', '60%', '30%', '10%']);
    assert.equal(await glow('lm'), '0.6');
    assert.equal(await p.page.getAttribute('#rip-lm', 'class'), 'rip go');
    p.server.push('haptic', { lt: 0, rt: 0, lm: 0, rm: 0 });
    await until(async () => (await bars())[1] === '0%', 3000, 'haptic zero');
    assert.equal(await p.page.getAttribute('#shake', 'transform'), null);

    // pulso on the phone: four 100 ms pulses with 100 ms gaps on the selected motor (lm).
    p.server.push('action', { pattern: 'pulso' });
    await until(async () => (await bars())[1] === '100%', 3000, 'pulse start');
    const seen = [];
    for (let i = 0; i < 8; i++) { seen.push((await bars())[1]); await p.run(100); }
    assert.deepEqual(seen, ['100%', '0%', '100%', '0%', '100%', '0%', '100%', '0%']);
    p.server.push('action', { pattern: 'suave' });
    await until(async () => (await bars())[1] === '35%', 3000, 'soft');
    await p.run(599);
    assert.equal((await bars())[1], '35%');
    await p.run(1);
    assert.equal((await bars())[1], '0%');
    assert.deepEqual(p.server.callsTo('/vibrate'), []);

    // Demo: server online, no controller.
    p.server.push('status', { text: 'Esperando un mando', online: true });
    await until(async () => (await p.page.textContent('#live-tag')) === '[ DEMO ]', 3000, 'demo');
    assert.equal(await p.page.textContent('#vib-msg'), 'Demostración');
    await p.run(500);
    const t1 = await p.page.getAttribute('#ls', 'transform');
    await p.run(300);
    const t2 = await p.page.getAttribute('#ls', 'transform');
    assert.notEqual(t1, t2);
    assert.equal(await p.page.$$eval('[data-motor].demo-hl', (e) => e.length), 1);
    const before = p.server.calls.length;
    await p.run(2000);
    assert.deepEqual(p.server.calls.slice(before).map((c) => c.path).filter((x) => x !== '/uistate'), []);
    // The first real report stops it and puts everything back.
    await p.pad({ n: 1 });
    await p.run(20);
    assert.equal(await p.page.getAttribute('#ls', 'transform'), 'translate(0.00 0.00)');
    assert.equal(await p.page.$$eval('[data-motor].demo-hl', (e) => e.length), 0);
    assert.equal(await p.page.textContent('#live-tag'), '[ EN VIVO ]');
  });
});

test('a script error shows "JS: " and the message in the connection state, in red', async () => {
  const p = await openPage({});
  try {
    await p.page.evaluate(() => { setTimeout(() => { throw new Error('fallo de prueba'); }, 0); });
    await until(async () => (await p.text('#conn-state')).startsWith('JS: '), 3000, 'error shown');
    assert.match(await p.text('#conn-state'), /^JS: .*fallo de prueba$/);
    assert.equal(await p.page.getAttribute('#conn-state', 'class'), 'err');
    const color = await p.page.$eval('#conn-state', (e) => getComputedStyle(e).color);
    assert.equal(color, 'rgb(255, 93, 93)');
  } finally {
    await p.close();
  }
});

test('report sheet: copy, copied for 1.5 s, manual copy when refused', async () => {
  const cases = [
    { permissions: ['clipboard-read', 'clipboard-write'], first: 'Copiado', after: 'Copiar' },
    { permissions: undefined, first: 'Selecciona y copia', after: 'Selecciona y copia' },
  ];
  for (const c of cases) {
    const p = await openPage({ permissions: c.permissions });
    try {
      if (!c.permissions) {
        await p.page.evaluate(() => {
          Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
        });
      }
      await p.page.keyboard.press('Control+3');
      await p.page.click('#report-open');
      await until(async () => (await p.text('#sheet-text')).startsWith('init='), 3000, 'report');
      await p.page.click('#sheet-copy');
      await until(async () => (await p.text('#sheet-copy')) === c.first, 3000, c.first);
      await sleep(1700);
      assert.equal(await p.text('#sheet-copy'), c.after);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
  // The host not answering.
  const p = await openPage({ routes: { '/__diag': () => ({ drop: true }) } });
  try {
    await p.page.keyboard.press('Control+3');
    await p.page.click('#report-open');
    await until(async () => (await p.text('#sheet-text')) === 'El anfitrión no responde.', 3000, 'no answer');
  } finally {
    await p.close();
  }
});

test('connection chain, live tag and the 5 s vibration probe follow the session', async () => {
  await withClockPage({}, async (p) => {
    const s = p.server;
    const chain = () => p.page.$$eval('.chain-node .cn-val', (e) => e.map((x) => x.textContent));
    const live = () => p.page.textContent('#live-tag');
    // Keep reports half a second away from the page's one-second ticks.
    await p.run(500);
    const steps = [
      { act: async () => {}, chain: ['sin conexión', '—', '—', '—'], live: '[ SIN SESIÓN ]' },
      { act: async () => s.push('status', { text: 'Esperando un mando', online: true }), chain: ['conectado', 'sin anunciar', '—', '—'], live: '[ DEMO ]' },
      { act: async () => s.push('meta', { name: 'Mando', meta: 'm1', server: 'tel' }), chain: ['conectado', 'disponible', '—', '—'], live: '[ DEMO ]' },
      { act: async () => s.push('status', ATTACHED), chain: ['conectado', 'en uso', 'adjuntando…', 'mudo'], live: '[ SIN DATOS ]' },
      // pads: the chain is repainted by the page's one-second tick
      { act: async () => { await p.pad({ n: 0, mode: 'announcing', hb: 1 }); await p.run(1000); }, chain: ['conectado', 'en uso', 'adjuntando…', 'anunciándose'], live: '[ ANUNCIÁNDOSE ]' },
      { act: async () => { await p.pad({ n: 1 }); await p.run(1000); }, chain: ['conectado', 'en uso', 'adjunto', '1 Hz'], live: '[ EN VIVO ]' },
      { act: async () => { await p.pad({ n: 2 }); await p.run(3000); }, chain: ['conectado', 'en uso', 'adjunto', 'en reposo'], live: '[ EN REPOSO ]' },
      { act: async () => s.push('status', { text: 'Mando liberado', online: true }), chain: ['conectado', 'disponible', '—', '—'], live: '[ DEMO ]' },
      { act: async () => s.dropStreams(), chain: ['sin puente', '—', '—', '—'], live: '[ SIN SESIÓN ]' },
    ];
    for (const [i, st] of steps.entries()) {
      await st.act();
      await until(async () => JSON.stringify(await chain()) === JSON.stringify(st.chain), 3000, `chain at step ${i}: ${JSON.stringify(await chain())}`);
      assert.equal(await live(), st.live, `live tag at step ${i}`);
    }
  });
  // The probe repeats at most once every 5 s while attached.
  await withClockPage({}, async (p) => {
    p.server.push('status', ATTACHED);
    await until(() => p.server.callsTo('/haptics').length === 1, 3000, 'first probe');
    await p.run(4000);
    assert.equal(p.server.callsTo('/haptics').length, 1);
    await p.run(2000);
    await until(() => p.server.callsTo('/haptics').length === 2, 3000, 'second probe');
    p.server.push('status', { text: '', online: false });
    await until(async () => (await p.page.textContent('#session-tag')) === '[ SIN SESIÓN ]', 3000, 'detached');
    await p.run(12000);
    assert.equal(p.server.callsTo('/haptics').length, 2);
  });
});
