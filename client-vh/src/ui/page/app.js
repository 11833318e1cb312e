// Behaviour of the page. Everything lives inside this function: the web view injects a
// non-configurable global `ipc`, and any global declaration here could collide with it and stop
// the whole script. The HTML reaches this code through data-* attributes only.
(function () {
  'use strict';

  const T = document.zpTransport;
  T.beacon('/__jsok?page');

  const I = window.I18N;
  const t = (key) => I.t(key);
  const fmt = (key, vars) => t(key).replace(/\{(\w+)\}/g, (m, k) => (vars && k in vars ? String(vars[k]) : m));
  const $ = (id) => document.getElementById(id);
  const all = (sel, root) => Array.from((root || document).querySelectorAll(sel));
  const now = () => performance.now();

  const SCREENS = ['inicio', 'diag', 'ajustes'];
  const ACCENT_RE = /^[0-9a-fA-F]{6}$/;
  const ALIAS_PREFIX = 'zp-alias:';

  // ---------------------------------------------------------------- script errors
  let jsError = null;
  window.addEventListener('error', (e) => {
    jsError = 'JS: ' + (e && e.message ? e.message : String(e));
    const el = $('conn-state');
    if (el) {
      el.textContent = jsError;
      el.className = 'err';
    }
  });

  function post(msg) {
    try { window.ipc.postMessage(msg); } catch (e) { /* outside the app window there is no ipc */ }
  }

  // ---------------------------------------------------------------- state
  const S = {
    hostUp: false,
    serverOnline: false,
    attached: false,
    serverLine: { key: 'main.conn.connecting' },
    bridgeLine: { key: 'main.bridge.starting' },
    info: null,
    meta: null,
    devices: [],
    screen: 'inicio',
    session: null, // { start } while a session runs
    mode: 'mute',
    lastInputAt: 0, // last pad event in mode live
    anyInput: false,
    lastHb: null,
    lastHbAt: -Infinity,
    lastN: null,
    buttons: 0,
    trig: { lt: 0, rt: 0 },
    padPending: null,
  };

  const lineText = (l) => (l.key ? t(l.key) : l.raw);

  // ---------------------------------------------------------------- scaling
  function scale() {
    const app = $('app');
    const w = window.innerWidth, h = window.innerHeight;
    const f = Math.min(w / 1500, h / 800);
    app.style.transform = `translate(${(w - 1500 * f) / 2}px, ${(h - 800 * f) / 2}px) scale(${f})`;
  }

  // ---------------------------------------------------------------- screens
  function showScreen(name) {
    if (SCREENS.indexOf(name) < 0) return;
    S.screen = name;
    all('[data-screen]').forEach((el) => el.classList.toggle('active', el.dataset.screen === name));
    all('[data-nav]').forEach((el) => el.classList.toggle('active', el.dataset.nav === name));
    if (name === 'diag') paintDiag(true);
  }

  // ---------------------------------------------------------------- controller drawing
  const BTN_IDS = {
    a: 'b-a', b: 'b-b', x: 'b-x', y: 'b-y', view: 'b-view', menu: 'b-menu',
    up: 'dp-up', down: 'dp-down', left: 'dp-left', right: 'dp-right', lb: 'lb', rb: 'rb',
  };
  const LABEL_IDS = { a: 't-a', b: 't-b', x: 't-x', y: 't-y', lb: 'lb-t', rb: 'rb-t' };

  function initDrawing() {
    all('.btn.face').forEach((el) => el.style.setProperty('--face', el.dataset.color));
  }

  function drawStick(gid, lid, x, y, click) {
    const g = $(gid), line = $(lid);
    if (!g) return;
    const tv = Number(g.dataset.travel), cx = Number(g.dataset.cx), cy = Number(g.dataset.cy);
    const dx = x * tv, dy = -y * tv;
    g.setAttribute('transform', `translate(${dx.toFixed(2)} ${dy.toFixed(2)})`);
    line.setAttribute('x2', (cx + dx).toFixed(2));
    line.setAttribute('y2', (cy + dy).toFixed(2));
    g.classList.toggle('on', Math.hypot(x, y) > 0.05 || !!click);
    g.classList.toggle('click', !!click);
  }

  function drawTrigger(id, v) {
    const r = $(id);
    const top = Number(r.dataset.top), h = Number(r.dataset.h);
    const fill = Math.max(0, Math.min(1, v)) * h;
    r.setAttribute('y', (top + h - fill).toFixed(2));
    r.setAttribute('height', fill.toFixed(2));
    $(id + '-v').textContent = Math.round(v * 100) + ' %';
    $(id + '-f').classList.toggle('on', v > 0);
  }

  function drawButtons(pressed) {
    const set = new Set(pressed);
    Object.keys(BTN_IDS).forEach((name) => {
      const id = BTN_IDS[name];
      const on = set.has(name);
      $(id).classList.toggle('on', on);
      const halo = $('g-' + id);
      if (halo) halo.classList.toggle('on', on);
      if (LABEL_IDS[name]) $(LABEL_IDS[name]).classList.toggle('on', on);
    });
  }

  function drawPad(v) {
    drawStick('ls', 'ls-l', v.lx, v.ly, v.l3);
    drawStick('rs', 'rs-l', v.rx, v.ry, v.r3);
    drawTrigger('lt', v.lt);
    drawTrigger('rt', v.rt);
    drawButtons(v.pressed);
  }

  function resetDrawing() {
    drawPad({ lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0, pressed: [], l3: false, r3: false });
    $('pad-notice').hidden = true;
  }

  // ---------------------------------------------------------------- demo animation
  const DEMO_ORDER = ['a', 'b', 'x', 'y', 'rb', 'lb', 'up', 'right', 'down', 'left', 'r3', 'l3', 'view', 'menu'];
  const demo = { on: false, raf: 0, t0: 0 };

  function demoWanted() {
    return S.hostUp && S.serverOnline && !S.attached && !S.session;
  }

  function demoFrame() {
    if (!demo.on) return;
    const s = (now() - demo.t0) / 1000;
    const btn = DEMO_ORDER[Math.floor((s * 1000) / 360) % DEMO_ORDER.length];
    drawPad({
      lx: 0.85 * Math.cos(1.7 * s),
      ly: 0.85 * Math.sin(1.7 * s),
      rx: 0.8 * Math.sin(1.1 * s),
      ry: 0.6 * Math.sin(2.2 * s),
      lt: (Math.sin(1.4 * s) + 1) / 2,
      rt: (Math.sin(1.4 * s + 2.1) + 1) / 2,
      pressed: btn === 'l3' || btn === 'r3' ? [] : [btn],
      l3: btn === 'l3',
      r3: btn === 'r3',
    });
    const motors = ['lt', 'lm', 'rm', 'rt'];
    const hl = motors[Math.floor(s / 0.6) % 4];
    all('[data-motor]').forEach((el) => el.classList.toggle('demo-hl', el.dataset.motor === hl));
    demo.raf = requestAnimationFrame(demoFrame);
  }

  function startDemo() {
    if (demo.on) return;
    demo.on = true;
    demo.t0 = now();
    demo.raf = requestAnimationFrame(demoFrame);
    paintLiveTag();
    paintVib();
  }

  function stopDemo() {
    if (!demo.on) return;
    demo.on = false;
    cancelAnimationFrame(demo.raf);
    all('[data-motor]').forEach((el) => el.classList.remove('demo-hl'));
    resetDrawing();
    paintLiveTag();
    paintVib();
  }

  function checkDemo() {
    if (demoWanted()) startDemo(); else stopDemo();
  }

  // ---------------------------------------------------------------- measurements
  const M = {
    intervals: [], // { t, d } ms, last 60 s
    lastPadAt: 0,
    rateSamples: [], // { t, n }
    stab: { count: 0, lost: 0, ooo: 0, lastN: null },
    trails: { l: [], r: [] },
    env: { l: 0, r: 0 },
    rest: [], // { t, ml, mr }
    drift: null, // { l, r }
    presses: new Array(16).fill(0),
    prevButtons: 0,
    bitNote: '',
    curve: { lt: null, rt: null },
  };

  function freshCurve() {
    return { onset: null, bottom: 0, rest: null, prev: 0, falling: false, v: 0 };
  }

  function resetSticks() {
    M.trails = { l: [], r: [] };
    M.env = { l: 0, r: 0 };
    M.rest = [];
    M.drift = null;
  }

  function resetMeasurements() {
    M.intervals = [];
    M.lastPadAt = 0;
    M.rateSamples = [];
    M.stab = { count: 0, lost: 0, ooo: 0, lastN: null };
    M.presses = new Array(16).fill(0);
    M.prevButtons = 0;
    M.bitNote = '';
    M.curve = { lt: freshCurve(), rt: freshCurve() };
    resetSticks();
    S.mode = 'mute';
    S.lastInputAt = 0;
    S.anyInput = false;
    S.lastHb = null;
    S.padPending = null;
    S.buttons = 0;
    S.trig = { lt: 0, rt: 0 };
    $('hex-dump').textContent = '—';
    $('hex-bits').textContent = '';
  }

  function percentile(sorted, p) {
    if (!sorted.length) return 0;
    return sorted[Math.min(Math.floor(p * sorted.length), sorted.length - 1)];
  }

  function reportRate(at) {
    const s = M.rateSamples;
    if (!s.length) return null;
    const last = s[s.length - 1];
    if (at - last.t >= 1000) return null;
    for (let i = 0; i < s.length; i++) {
      const span = last.t - s[i].t;
      if (span >= 700 && span <= 1100) return ((last.n - s[i].n) * 1000) / span;
    }
    return s.filter((x) => at - x.t < 1000).length;
  }

  function rateText(at) {
    const r = reportRate(at);
    return r === null ? '— Hz' : Math.round(r) + ' Hz';
  }

  // ---------------------------------------------------------------- session
  function startSession() {
    if (S.session) return;
    stopDemo();
    resetMeasurements();
    S.session = { start: Date.now() };
    paintSessionTag();
  }

  function endSession() {
    const had = !!S.session;
    S.session = null;
    reactAbort();
    resetMeasurements();
    resetDrawing();
    if (had) paintPadCards();
    paintSessionTag();
    paintLiveTag();
    checkDemo();
  }

  function clock() {
    if (!S.session) return '';
    const s = Math.floor((Date.now() - S.session.start) / 1000);
    return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
  }

  // ---------------------------------------------------------------- painting: title bar, chain, tags
  function paintConnState() {
    const el = $('conn-state');
    if (jsError) return;
    const on = S.hostUp && S.serverOnline;
    el.textContent = on ? t('misc.state.online') : t('state.offline');
    el.className = on ? 'on' : '';
    const ind = $('set-state');
    ind.classList.toggle('on', on);
    $('set-state-text').textContent = lineText(S.serverLine);
    $('cc-server').textContent = lineText(S.serverLine);
    $('cc-bridge').textContent = lineText(S.bridgeLine);
  }

  function chainNode(id, text, cls) {
    const el = $(id);
    el.className = 'chain-node' + (cls ? ' ' + cls : '');
    el.querySelector('.cn-val').textContent = text;
  }

  function paintChain() {
    const at = now();
    if (!S.hostUp) chainNode('cn-server', t('main.chain.srv.noBridge'), 'bad');
    else if (!S.serverOnline) chainNode('cn-server', t('main.state.offlineLow'), 'bad');
    else chainNode('cn-server', t('main.chain.srv.connected'), 'ok');

    if (!S.hostUp || !S.serverOnline) chainNode('cn-device', '—', '');
    else if (!S.meta) chainNode('cn-device', t('main.chain.dev.notAnnounced'), 'wait');
    else if (S.attached) chainNode('cn-device', t('main.chain.dev.inUse'), 'ok');
    else chainNode('cn-device', t('main.chain.dev.available'), 'ok');

    if (!S.attached) chainNode('cn-driver', '—', '');
    else if (S.anyInput) chainNode('cn-driver', t('main.chain.drv.attached'), 'ok');
    else chainNode('cn-driver', t('main.chain.drv.attaching'), 'wait');

    if (!S.attached && !S.session) chainNode('cn-reports', '—', '');
    else if (S.anyInput && at - S.lastInputAt < 2000) {
      const r = reportRate(at);
      chainNode('cn-reports', r === null ? t('main.chain.rep.active') : Math.round(r) + ' Hz', 'ok');
    } else if (S.mode === 'announcing') chainNode('cn-reports', t('main.chain.rep.announcing'), 'wait');
    else if (at - S.lastHbAt < 40000 || S.anyInput) chainNode('cn-reports', t('main.chain.rep.idle'), 'wait');
    else chainNode('cn-reports', t('main.chain.rep.mute'), 'bad');
  }

  function paintSessionTag() {
    const el = $('session-tag');
    if (S.session) {
      el.textContent = fmt('main.tag.sessionActive', { t: clock() });
      el.classList.add('live');
    } else {
      el.textContent = t('main.tag.noSession');
      el.classList.remove('live');
    }
    $('cc-session').textContent = S.session ? clock() : '—';
  }

  function paintLiveTag() {
    const el = $('live-tag');
    let key, tip;
    if (!S.session) {
      if (demo.on) { key = 'main.tag.demo'; tip = 'misc.live.demo'; } else { key = 'main.tag.noSession'; tip = 'misc.live.nosession'; }
    } else if (S.mode === 'announcing') {
      key = 'main.tag.announcing'; tip = 'misc.live.announcing';
    } else if (S.mode === 'live' && now() - S.lastInputAt < 2000) {
      key = 'main.tag.live'; tip = 'misc.live.live';
    } else if (S.mode === 'live') {
      key = 'main.tag.idle'; tip = 'misc.live.idle';
    } else {
      key = 'main.tag.noData'; tip = 'misc.live.nodata';
    }
    el.textContent = t(key);
    el.title = t(tip);
    el.classList.toggle('live', key === 'main.tag.live' || key === 'main.tag.demo');
    $('pad-rate').textContent = S.session ? rateText(now()) : '';
  }

  // ---------------------------------------------------------------- device selector and panel
  function devKey(d) { return d.meta ? d.meta : d.name; }

  function aliasOf(d) {
    if (!d) return null;
    try { return window.localStorage.getItem(ALIAS_PREFIX + devKey(d)); } catch (e) { return null; }
  }

  function currentDevice() {
    if (S.meta) return { name: S.meta.name || '', meta: S.meta.meta || '', server: S.meta.server || '' };
    const cur = S.devices.find((d) => d.current);
    return cur ? { name: cur.name || '', meta: cur.meta || '', server: '' } : null;
  }

  function shownName(d, fallbackKey) {
    return aliasOf(d) || d.name || t(fallbackKey);
  }

  function paintDevice() {
    const d = currentDevice();
    $('devsel-name').textContent = d ? shownName(d, 'main.dev.genericName') : t('dev.none');
    const btn = $('devsel-btn');
    const multi = S.devices.length > 1;
    btn.classList.toggle('multi', multi);
    btn.title = multi ? t('misc.devsel.chooseTitle') : t('dev.title');
    if (!multi) $('devlist').hidden = true;

    if (!$('dev-name-input').hidden) return; // keep the text being edited
    if (d) {
      $('dev-name').textContent = shownName(d, 'main.dev.genericName');
      const parts = [d.meta || t('misc.devtech.noDevice')];
      if (d.server) parts.push(d.server);
      $('dev-meta').textContent = parts.join(' · ');
    } else {
      $('dev-name').textContent = S.serverOnline ? t('main.dev.noneAnnounced') : t('main.dev.waitingServer');
      $('dev-meta').textContent = S.serverOnline ? t('misc.devtech.noDevice') : t('misc.devtech.waitingServer');
    }
    $('dev-rename').disabled = !d;
  }

  function buildDevList() {
    const box = $('devlist-items');
    box.textContent = '';
    S.devices.forEach((d) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'dl-item' + (d.current ? ' current' : '');
      const name = document.createElement('span');
      name.textContent = shownName(d, 'misc.dev.default');
      const tag = document.createElement('span');
      tag.className = 'dl-tag';
      tag.textContent = d.current ? t('main.dev.showing') : d.inUse ? t('main.dev.inUseByOther') : t('main.dev.freeSlot');
      const meta = document.createElement('span');
      meta.className = 'dl-meta';
      meta.textContent = d.meta || '';
      b.append(name, tag, meta);
      b.addEventListener('click', () => {
        $('devlist').hidden = true;
        if (!d.current) T.call('select', { vid: d.vid, pid: d.pid }).catch(() => {});
      });
      box.appendChild(b);
    });
  }

  function toggleDevList() {
    if (S.devices.length <= 1) return;
    const list = $('devlist');
    if (list.hidden) buildDevList();
    list.hidden = !list.hidden;
  }

  function startRename() {
    const d = currentDevice();
    if (!d) return;
    const input = $('dev-name-input');
    input.value = shownName(d, 'main.dev.genericName');
    input.hidden = false;
    $('dev-name').hidden = true;
    input.focus();
    input.select();
  }

  function endRename(store) {
    const input = $('dev-name-input');
    if (input.hidden) return;
    const d = currentDevice();
    if (store && d) {
      // An empty name, or the device's own name, means "no alias".
      const v = input.value.trim();
      const key = ALIAS_PREFIX + devKey(d);
      try {
        if (v === '' || v === d.name) window.localStorage.removeItem(key);
        else window.localStorage.setItem(key, v);
      } catch (e) { /* storage refused: the name stays as it was */ }
    }
    input.hidden = true;
    $('dev-name').hidden = false;
    paintDevice();
  }

  // ---------------------------------------------------------------- vibration card
  const vib = {
    motor: 'lm',
    mode: 'off',
    available: false,
    via: 'bridge',
    patternPending: false,
    lastProbe: -Infinity,
    msg: { key: 'tools.vib.waiting' },
    fromPhoneUntil: 0,
    levels: { lt: 0, rt: 0, lm: 0, rm: 0 },
    shakeTimer: 0,
    animTimers: [],
  };
  const rum = { inflight: false, waiting: null, accepted: [0, 0, 0, 0], sent: [0, 0, 0, 0], lastAt: -Infinity, timer: 0 };

  function sendUiState() {
    const s = `vibration.motor=${vib.motor};vibration.mode=${vib.mode};vibration.available=${vib.available ? 1 : 0};vibration.via=${vib.via}`;
    T.call('uistate', { s }).catch(() => {});
  }

  function setAvailable(av, via) {
    const changed = av !== vib.available || (via && via !== vib.via);
    vib.available = av;
    if (via) vib.via = via;
    if (!av) {
      rum.waiting = null;
      rum.accepted = [0, 0, 0, 0];
    }
    if (changed) sendUiState();
    paintVib();
  }

  function probeVibration() {
    if (!S.attached) return;
    const at = now();
    if (at - vib.lastProbe < 5000) return;
    vib.lastProbe = at;
    T.call('haptics').then((r) => {
      if (!S.attached) return;
      if (r && r.available === true) {
        vib.msg = r.via === 'windows' ? { key: 'tools.vib.waiting.windows' } : null;
        setAvailable(true, typeof r.via === 'string' ? r.via : null);
      } else {
        const reason = r && r.reason ? r.reason : t('tools.vib.noHaptic');
        vib.msg = { key: 'tools.vib.unavailable', vars: { reason }, err: true };
        setAvailable(false);
      }
    }).catch(() => {
      if (!S.attached) return;
      vib.msg = { key: 'tools.vib.hostSilent', err: true };
      setAvailable(false);
    });
  }

  function paintVib() {
    all('[data-motor]').forEach((el) => el.classList.toggle('sel', el.dataset.motor === vib.motor));
    all('[data-mode]').forEach((el) => el.classList.toggle('sel', el.dataset.mode === vib.mode));
    const canPlay = vib.available && !vib.patternPending && !demo.on;
    all('[data-pattern]').forEach((el) => { el.disabled = !canPlay; });
    const mm = $('vib-modemsg');
    mm.textContent = vib.mode === 'trig' ? t('tools.vib.modeMsg.trig') : vib.mode === 'main' ? t('tools.vib.modeMsg.main') : '';
    const msg = $('vib-msg');
    if (demo.on) {
      msg.textContent = t('tools.vib.demo');
      msg.className = '';
    } else if (!S.attached && !vib.available) {
      msg.textContent = t('tools.vib.waiting');
      msg.className = '';
    } else if (vib.msg) {
      msg.textContent = fmt(vib.msg.key, vib.msg.vars);
      msg.className = vib.msg.err ? 'err' : '';
    } else {
      msg.textContent = '';
      msg.className = '';
    }
    $('vib-tag').textContent = now() < vib.fromPhoneUntil ? t('tools.vib.fromPhone') : (vib.available ? vib.via : '');
  }

  function playPattern(pattern) {
    if (!vib.available || vib.patternPending) return;
    vib.patternPending = true;
    paintVib();
    T.call('vibrate', { motor: vib.motor, pattern }).then((r) => {
      if (r && r.ok === false) vib.msg = { key: 'tools.vib.sendFail', vars: { error: r.error || '' }, err: true };
      else vib.msg = vib.via === 'windows' ? { key: 'tools.vib.waiting.windows' } : null;
    }).catch(() => {
      vib.msg = { key: 'tools.vib.sendFail.host', err: true };
    }).then(() => {
      vib.patternPending = false;
      paintVib();
    });
  }

  function setMotor(m, fromPhone) {
    if (['lt', 'lm', 'rm', 'rt'].indexOf(m) < 0 || m === vib.motor) return;
    vib.motor = m;
    if (fromPhone) vib.fromPhoneUntil = now() + 3000; else sendUiState();
    paintVib();
  }

  function setMode(m, fromPhone) {
    if (['off', 'trig', 'main'].indexOf(m) < 0 || m === vib.mode) return;
    vib.mode = m;
    if (fromPhone) {
      vib.fromPhoneUntil = now() + 3000;
    } else {
      if (m === 'off') rumbleZeros();
      sendUiState();
    }
    paintVib();
  }

  // Trigger-driven rumble: one call in flight, newest levels win, calls at least 50 ms apart.
  function rumbleWant(levels) {
    const allZero = levels.every((v) => v === 0);
    const moved = levels.some((v, i) => Math.abs(v - rum.accepted[i]) >= 2);
    const becameZero = allZero && rum.accepted.some((v) => v !== 0);
    if (!moved && !becameZero) return;
    rum.accepted = levels.slice();
    rum.waiting = levels.slice();
    rumblePump();
  }

  function rumbleZeros() {
    const on = rum.accepted.some((v) => v !== 0) || rum.sent.some((v) => v !== 0);
    if (!on) return;
    rum.accepted = [0, 0, 0, 0];
    rum.waiting = [0, 0, 0, 0];
    rumblePump();
  }

  function rumblePump() {
    if (rum.inflight || !rum.waiting) return;
    const lv = rum.waiting;
    if (lv.every((v, i) => v === rum.sent[i])) {
      rum.waiting = null;
      return;
    }
    const zero = lv.every((v) => v === 0);
    if (!zero && now() - rum.lastAt < 50) {
      if (!rum.timer) rum.timer = setTimeout(() => { rum.timer = 0; rumblePump(); }, 60);
      return;
    }
    rum.waiting = null;
    rum.inflight = true;
    rum.lastAt = now();
    rum.sent = lv;
    T.call('rumble', { lt: lv[0], rt: lv[1], lm: lv[2], rm: lv[3] }).then((r) => {
      if (r && r.ok === false) {
        vib.msg = { key: 'tools.vib.sendFail', vars: { error: r.error || '' }, err: true };
        paintVib();
      }
    }).catch(() => {
      vib.msg = { key: 'tools.vib.sendFail.host', err: true };
      paintVib();
    }).then(() => {
      rum.inflight = false;
      rumblePump();
    });
  }

  function rumbleFromPad(lt, rt) {
    if (!vib.available || vib.mode === 'off') return;
    const l = Math.round(lt * 100), r = Math.round(rt * 100);
    rumbleWant(vib.mode === 'trig' ? [l, r, 0, 0] : [0, 0, l, r]);
  }

  function rumbleGuard() {
    if (rum.accepted.some((v) => v !== 0) && S.trig.lt < 0.005 && S.trig.rt < 0.005) rumbleZeros();
  }

  function showLevels(lv) {
    vib.levels = { lt: +lv.lt || 0, rt: +lv.rt || 0, lm: +lv.lm || 0, rm: +lv.rm || 0 };
    ['lt', 'rt', 'lm', 'rm'].forEach((m) => {
      const v = Math.max(0, Math.min(100, vib.levels[m]));
      $('vb-' + m).style.width = v + '%';
      $('glow-' + m).style.opacity = String(v / 100);
      $('rip-' + m).classList.toggle('go', v > 0);
    });
    const amp = Math.max(vib.levels.lm, vib.levels.rm, vib.levels.lt * 0.5, vib.levels.rt * 0.5) / 100;
    const shake = $('shake');
    if (amp > 0 && !vib.shakeTimer) {
      vib.shakeTimer = setInterval(() => {
        const a = Math.max(vib.levels.lm, vib.levels.rm, vib.levels.lt * 0.5, vib.levels.rt * 0.5) / 100 * 3;
        shake.setAttribute('transform', `translate(${((Math.random() - 0.5) * a).toFixed(2)} ${((Math.random() - 0.5) * a).toFixed(2)})`);
      }, 40);
    } else if (amp === 0 && vib.shakeTimer) {
      clearInterval(vib.shakeTimer);
      vib.shakeTimer = 0;
      shake.removeAttribute('transform');
    }
  }

  // A pattern chosen on the phone is animated locally with the page's own timing.
  function animatePattern(pattern) {
    vib.animTimers.forEach(clearTimeout);
    vib.animTimers = [];
    const steps = {
      fuerte: [[100, 600]],
      suave: [[35, 600]],
      rafaga: [[100, 120]],
      pulso: [[100, 100], [0, 100], [100, 100], [0, 100], [100, 100], [0, 100], [100, 100]],
    }[pattern];
    if (!steps) return;
    const motor = vib.motor;
    const apply = (level) => {
      const lv = { lt: 0, rt: 0, lm: 0, rm: 0 };
      lv[motor] = level;
      showLevels(lv);
    };
    let at = 0;
    steps.forEach(([level, ms]) => {
      if (at === 0) apply(level);
      else vib.animTimers.push(setTimeout(() => apply(level), at));
      at += ms;
    });
    vib.animTimers.push(setTimeout(() => showLevels({ lt: 0, rt: 0, lm: 0, rm: 0 }), at));
    all('[data-pattern]').forEach((el) => el.classList.toggle('play', el.dataset.pattern === pattern));
    vib.animTimers.push(setTimeout(() => all('[data-pattern]').forEach((el) => el.classList.remove('play')), at));
  }

  // ---------------------------------------------------------------- buttons and axes card
  const BIT_NAMES = [null, null, 'MENU', 'VIEW', 'A', 'B', 'X', 'Y', '↑', '↓', '←', '→', 'LB', 'RB', 'L3', 'R3'];

  function buildTiles() {
    const box = $('tiles');
    box.textContent = '';
    for (let bit = 0; bit < 16; bit++) {
      const el = document.createElement('div');
      el.className = 'tile';
      el.dataset.bit = String(bit);
      el.title = t('tools.buttons.press.title');
      el.innerHTML = '<span class="tb"></span><span class="tn"></span><span class="tc">0</span>';
      el.querySelector('.tb').textContent = String(bit);
      el.querySelector('.tn').textContent = BIT_NAMES[bit] || t('tools.buttons.bit.unknown');
      box.appendChild(el);
    }
    const axes = $('axes');
    axes.textContent = '';
    ['LX', 'RX', 'LY', 'RY', 'LT', 'RT'].forEach((name) => {
      const row = document.createElement('div');
      row.className = 'axis';
      row.innerHTML = '<span></span><div class="ab"><i></i></div><span class="av">0</span>';
      row.firstChild.textContent = name;
      row.dataset.axis = name;
      if (name[1] !== 'T') row.querySelector('.ab').classList.add('centred');
      axes.appendChild(row);
    });
  }

  function paintTiles(buttons) {
    all('.tile', $('tiles')).forEach((el) => {
      const bit = Number(el.dataset.bit);
      el.classList.toggle('on', ((buttons >> bit) & 1) === 1);
      el.querySelector('.tc').textContent = String(M.presses[bit]);
    });
  }

  function paintAxes(raw) {
    const vals = { LX: raw[0], LY: raw[1], RX: raw[2], RY: raw[3], LT: raw[4], RT: raw[5] };
    all('.axis', $('axes')).forEach((row) => {
      const name = row.dataset.axis;
      const v = Number(vals[name]) || 0;
      const bar = row.querySelector('i');
      if (name[1] === 'T') {
        bar.style.left = '0';
        bar.style.width = Math.min(100, (v / 1023) * 100) + '%';
      } else {
        const f = Math.max(-1, Math.min(1, v / 32767)) * 50;
        bar.style.left = (f >= 0 ? 50 : 50 + f) + '%';
        bar.style.width = Math.abs(f) + '%';
      }
      row.querySelector('.av').textContent = String(v);
    });
  }

  function paintGipLine(p) {
    const el = $('gip-line');
    if (!S.session) el.textContent = t('tools.buttons.rawSub.empty');
    else if (!p) el.textContent = t('misc.notice.announcing');
    else el.textContent = fmt('tools.buttons.rawSub', { n: p.n, presses: M.presses.reduce((a, b) => a + b, 0) });
  }

  // ---------------------------------------------------------------- sticks card
  function drawTrail(canvasId, trail, env, pos) {
    const c = $(canvasId);
    const g = c.getContext('2d');
    const w = c.width, r = w / 2 - 8;
    const acc = getComputedStyle(document.documentElement).getPropertyValue('--acc').trim() || '#D7E344';
    g.clearRect(0, 0, w, w);
    g.strokeStyle = 'rgba(255,255,255,0.08)';
    g.lineWidth = 2;
    g.beginPath(); g.arc(w / 2, w / 2, r, 0, Math.PI * 2); g.stroke();
    g.beginPath(); g.moveTo(w / 2, 8); g.lineTo(w / 2, w - 8); g.moveTo(8, w / 2); g.lineTo(w - 8, w / 2); g.stroke();
    if (env > 0) {
      g.setLineDash([6, 6]);
      g.strokeStyle = 'rgba(255,255,255,0.35)';
      g.beginPath(); g.arc(w / 2, w / 2, env * r, 0, Math.PI * 2); g.stroke();
      g.setLineDash([]);
    }
    for (let i = 1; i < trail.length; i++) {
      g.globalAlpha = i / trail.length;
      g.strokeStyle = acc;
      g.lineWidth = 3;
      g.beginPath();
      g.moveTo(w / 2 + trail[i - 1].x * r, w / 2 - trail[i - 1].y * r);
      g.lineTo(w / 2 + trail[i].x * r, w / 2 - trail[i].y * r);
      g.stroke();
    }
    g.globalAlpha = 1;
    g.fillStyle = acc;
    g.beginPath(); g.arc(w / 2 + pos.x * r, w / 2 - pos.y * r, 7, 0, Math.PI * 2); g.fill();
  }

  const signed = (v) => (v >= 0 ? '+' : '−') + Math.abs(v).toFixed(2);

  function paintSticks(p) {
    const l = p ? { x: p.lx, y: p.ly } : { x: 0, y: 0 };
    const r = p ? { x: p.rx, y: p.ry } : { x: 0, y: 0 };
    drawTrail('trail-l', M.trails.l, M.env.l, l);
    drawTrail('trail-r', M.trails.r, M.env.r, r);
    $('pos-l').textContent = signed(l.x) + ' ' + signed(l.y);
    $('pos-r').textContent = signed(r.x) + ' ' + signed(r.y);
    paintDrift();
  }

  function paintDrift() {
    [['l', 'drift-l'], ['r', 'drift-r']].forEach(([side, id]) => {
      const el = $(id);
      if (!M.drift) {
        el.textContent = t('tools.sticks.drift.empty');
        el.className = 'sb-drift';
        return;
      }
      const pct = M.drift[side] * 100;
      let text = fmt('tools.sticks.drift', { v: pct.toFixed(1) });
      let cls = 'sb-drift';
      if (pct >= 3) { text += t('tools.sticks.faulty'); cls += ' bad'; } else if (pct >= 1) { text += t('tools.sticks.perceptible'); cls += ' warn'; }
      el.textContent = text;
      el.className = cls;
    });
  }

  function feedSticks(p, at) {
    [['l', p.lx, p.ly], ['r', p.rx, p.ry]].forEach(([side, x, y]) => {
      const tr = M.trails[side];
      const last = tr[tr.length - 1];
      const still = last && Math.abs(last.x - x) < 0.01 && Math.abs(last.y - y) < 0.01;
      if (still) {
        if (tr.length > 1) tr.shift();
      } else {
        tr.push({ x, y });
        if (tr.length > 90) tr.shift();
      }
      M.env[side] = Math.max(M.env[side], Math.min(1, Math.hypot(x, y)));
    });
    // Drift: both sticks resting for 450 ms or more.
    M.rest.push({ t: at, ml: Math.hypot(p.lx, p.ly), mr: Math.hypot(p.rx, p.ry) });
    while (M.rest.length && at - M.rest[0].t > 500) M.rest.shift();
    const w = M.rest;
    if (w.length >= 10 && at - w[0].t >= 450) {
      const ok = ['ml', 'mr'].every((k) => {
        let lo = Infinity, hi = -Infinity;
        for (const s of w) { lo = Math.min(lo, s[k]); hi = Math.max(hi, s[k]); }
        return hi < 0.35 && hi - lo < 0.015;
      });
      if (ok) {
        const mean = (k) => w.reduce((a, s) => a + s[k], 0) / w.length;
        M.drift = { l: mean('ml'), r: mean('mr') };
      }
    }
  }

  // ---------------------------------------------------------------- trigger curve
  function feedCurve(c, v) {
    if (!c) return;
    if (v > 0 && (c.onset === null || v < c.onset)) c.onset = v;
    if (v > c.bottom) c.bottom = v;
    if (v < c.prev) c.falling = true;
    else if (c.falling) { c.rest = c.prev; c.falling = false; }
    if (c.falling && v === 0) { c.rest = 0; c.falling = false; }
    c.prev = v;
    c.v = v;
  }

  function paintCurve() {
    const pct = (v) => (v === null || v === undefined ? '—' : (v * 100).toFixed(1) + ' %');
    ['lt', 'rt'].forEach((k) => {
      const c = M.curve[k] || freshCurve();
      $('cv-' + k + '-bar').style.width = c.v * 100 + '%';
      $('cv-' + k + '-onset').textContent = pct(c.onset);
      $('cv-' + k + '-bottom').textContent = c.bottom > 0 ? pct(c.bottom) : '—';
      $('cv-' + k + '-rest').textContent = pct(c.rest);
    });
  }

  // ---------------------------------------------------------------- reaction test
  const R = { state: 'idle', times: [], timer: 0, litAt: 0, msg: null };

  function latencyFreshMs() {
    if (!L.data || Date.now() - L.at >= 10000) return null;
    return L.data.medianUs / 1000;
  }

  function reactTurn() {
    clearTimeout(R.timer);
    R.state = 'wait';
    R.msg = null;
    paintReact();
    R.timer = setTimeout(() => {
      R.state = 'lit';
      R.litAt = now();
      paintReact();
    }, 1500 + Math.random() * 2500);
  }

  function reactStart() {
    if (!S.attached) return;
    R.times = [];
    reactTurn();
  }

  function reactAbort() {
    clearTimeout(R.timer);
    R.state = 'idle';
    R.times = [];
    R.msg = null;
    paintReact();
  }

  function reactPress() {
    if (R.state === 'wait') {
      clearTimeout(R.timer);
      R.state = 'early';
      paintReact();
      R.timer = setTimeout(reactTurn, 1200);
    } else if (R.state === 'lit') {
      R.times.push(now() - R.litAt);
      if (R.times.length >= 5) {
        R.state = 'done';
        paintReact();
      } else {
        R.state = 'gap';
        paintReact();
        R.timer = setTimeout(reactTurn, 900);
      }
    }
  }

  function paintReact() {
    const light = $('react-light');
    const btn = $('react-start');
    btn.disabled = !S.attached || R.state === 'wait' || R.state === 'lit' || R.state === 'early' || R.state === 'gap';
    btn.textContent = R.state === 'done' ? t('tools.react.repeat') : t('tools.react.start');
    light.className = R.state === 'lit' ? 'lit' : R.state === 'early' ? 'early' : '';
    const round = Math.min(R.times.length + 1, 5);
    let status = '';
    if (R.state === 'idle') {
      light.textContent = S.attached ? t('tools.react.intro') : t('tools.react.needsPad');
    } else if (R.state === 'wait' || R.state === 'gap') {
      light.textContent = t('tools.react.wait');
      status = fmt('tools.react.round', { n: round });
    } else if (R.state === 'lit') {
      light.textContent = t('tools.react.go');
      status = fmt('tools.react.round', { n: round });
    } else if (R.state === 'early') {
      light.textContent = t('tools.react.tooSoon');
      status = fmt('tools.react.round', { n: round });
    } else if (R.state === 'done') {
      const med = R.times.slice().sort((a, b) => a - b)[2];
      const lat = latencyFreshMs();
      light.textContent = fmt('tools.react.doneMedian', { v: Math.round(med) });
      status = lat === null ? '' : fmt('tools.react.net', { v: Math.round(med - lat), l: lat.toFixed(1) });
    }
    $('react-status').textContent = status;
    $('react-times').textContent = R.times.map((x) => Math.round(x)).join(' · ');
    const lat = latencyFreshMs();
    $('react-trip').textContent = lat === null ? t('tools.react.trip.none') : fmt('tools.react.trip', { v: lat.toFixed(1) });
  }

  // ---------------------------------------------------------------- diagnostics cards
  const L = { data: null, at: 0 };

  function paintLatency() {
    const fresh = L.data && Date.now() - L.at < 10000;
    const ms = (us) => (Number(us) / 1000).toFixed(1);
    const put = (id, v) => { $(id).innerHTML = v === null ? '——' : v + ' <small>ms</small>'; };
    if (fresh) {
      const d = L.data;
      put('lat-median', ms(d.medianUs));
      put('lat-p95', ms(d.p95Us));
      put('lat-jitter', ms(d.p95Us - d.medianUs));
      put('lat-max', ms(d.maxUs));
      $('lat-samples').textContent = String(d.samples);
      $('lat-note').textContent = fmt('main.lat.noteMeasured', { v: (Number(d.rttMinUs) / 2000).toFixed(1) });
    } else {
      ['lat-median', 'lat-p95', 'lat-jitter', 'lat-max'].forEach((id) => put(id, null));
      $('lat-samples').textContent = '——';
      $('lat-note').textContent = S.session && !L.data ? t('main.lat.notePending') : t('main.lat.noteIdle');
    }
  }

  function paintDistribution() {
    const at = now();
    while (M.intervals.length && at - M.intervals[0].t > 60000) M.intervals.shift();
    const ds = M.intervals.map((x) => x.d).sort((a, b) => a - b);
    const enough = ds.length >= 10;
    $('dist-empty').hidden = enough;
    $('dist-body').hidden = !enough;
    $('dist-count').textContent = fmt('main.dist.reports60s', { n: ds.length });
    const msTxt = (v) => v.toFixed(2) + ' <small>ms</small>';
    if (!enough) {
      ['dist-p50', 'dist-p99', 'dist-jitter'].forEach((id) => { $(id).textContent = '——'; });
    } else {
      const p50 = percentile(ds, 0.5), p95 = percentile(ds, 0.95), p99 = percentile(ds, 0.99);
      const max = Math.max(1.3 * p99, p50 + 4, 3);
      const bins = new Array(24).fill(0);
      ds.forEach((d) => { bins[Math.min(23, Math.floor((d / max) * 24))]++; });
      const top = Math.max.apply(null, bins);
      const chart = $('dist-chart');
      chart.textContent = '';
      bins.forEach((n) => {
        const b = document.createElement('div');
        b.className = 'bin';
        b.style.height = (n / top) * 100 + '%';
        chart.appendChild(b);
      });
      [['p50', p50], ['p95', p95], ['p99', p99]].forEach(([name, v]) => {
        const m = document.createElement('div');
        m.className = 'mark';
        m.style.left = Math.min(100, (v / max) * 100) + '%';
        const s = document.createElement('span');
        s.textContent = name;
        m.appendChild(s);
        chart.appendChild(m);
      });
      $('dist-max').textContent = max.toFixed(1) + ' ms';
      $('dist-p50').innerHTML = msTxt(p50);
      $('dist-p99').innerHTML = msTxt(p99);
      $('dist-jitter').innerHTML = msTxt(p95 - p50);
    }
    const st = M.stab;
    if (st.count >= 3) {
      const pct = (st.lost / (st.count + st.lost)) * 100;
      $('stab-lost').innerHTML = st.lost + ' <small>' + pct.toFixed(2) + ' %</small>';
      $('stab-ooo').textContent = String(st.ooo);
    } else {
      $('stab-lost').textContent = '——';
      $('stab-ooo').textContent = '——';
    }
    $('stab-rate').textContent = rateText(at);
    $('cc-rate').textContent = rateText(at);
  }

  let diagTick = 0;
  function paintDiag(force) {
    if (S.screen !== 'diag' && !force) return;
    paintDistribution();
    if (force || diagTick % 3 === 0) paintLatency();
    paintReact();
    paintCurve();
  }

  // ---------------------------------------------------------------- pad reports
  let frameQueued = false;
  function queueFrame() {
    if (frameQueued) return;
    frameQueued = true;
    requestAnimationFrame(() => {
      frameQueued = false;
      paintPadCards();
    });
  }

  function paintPadCards() {
    const p = S.padPending;
    if (p && S.mode !== 'announcing') drawPad(p);
    $('pad-notice').hidden = !(S.session && S.mode === 'announcing');
    paintSticks(p && S.mode !== 'announcing' ? p : null);
    paintTiles(S.buttons);
    if (p) paintAxes(p.raw || [0, 0, 0, 0, 0, 0]); else paintAxes([0, 0, 0, 0, 0, 0]);
    paintGipLine(p);
    $('hex-bits').textContent = M.bitNote;
    paintLiveTag();
    if (S.screen === 'diag') paintCurve();
  }

  function num(v) { const n = Number(v); return Number.isFinite(n) ? n : 0; }

  function onPad(d) {
    const at = now();
    stopDemo();
    if (!S.session) startSession();
    const pressed = Array.isArray(d.pressed) ? d.pressed : [];
    const p = {
      mode: d.mode, lx: num(d.lx), ly: num(d.ly), rx: num(d.rx), ry: num(d.ry), lt: num(d.lt), rt: num(d.rt),
      pressed, l3: pressed.indexOf('l3') >= 0, r3: pressed.indexOf('r3') >= 0,
      n: num(d.n), hb: num(d.hb), buttons: num(d.buttons) & 0xffff, raw: Array.isArray(d.raw) ? d.raw : [], hex: String(d.hex || ''),
    };
    S.mode = p.mode;
    if (S.lastHb !== null && p.hb > S.lastHb) S.lastHbAt = at;
    S.lastHb = p.hb;
    if (p.mode === 'live') {
      S.lastInputAt = at;
      S.anyInput = true;
    }

    // interval history and stream stability
    if (M.lastPadAt) M.intervals.push({ t: at, d: at - M.lastPadAt });
    while (M.intervals.length && at - M.intervals[0].t > 60000) M.intervals.shift();
    M.lastPadAt = at;
    const st = M.stab;
    st.count++;
    if (st.lastN !== null) {
      const dn = p.n - st.lastN;
      if (dn > 1) st.lost += dn - 1;
      if (dn < 0) st.ooo++;
    }
    st.lastN = st.lastN === null ? p.n : Math.max(st.lastN, p.n);
    M.rateSamples.push({ t: at, n: p.n });
    while (M.rateSamples.length && at - M.rateSamples[0].t > 1500) M.rateSamples.shift();

    if (p.mode !== 'announcing') {
      // presses counted on rising edges
      const rising = p.buttons & ~M.prevButtons;
      for (let bit = 0; bit < 16; bit++) if ((rising >> bit) & 1) M.presses[bit]++;
      if ((p.buttons ^ M.prevButtons) & 3) {
        M.bitNote = fmt('tools.buttons.unknownBits', { v: (p.buttons & 3).toString(2).padStart(2, '0') });
      }
      if ((rising >> 4) & 1) reactPress();
      M.prevButtons = p.buttons;
      S.buttons = p.buttons;
      S.trig = { lt: p.lt, rt: p.rt };
      feedSticks(p, at);
      feedCurve(M.curve.lt, p.lt);
      feedCurve(M.curve.rt, p.rt);
      rumbleFromPad(p.lt, p.rt);
    }
    $('hex-dump').textContent = p.hex || '—';
    S.padPending = p;
    queueFrame();
  }

  // ---------------------------------------------------------------- events from the program
  function onStatus(d) {
    const text = typeof d.text === 'string' ? d.text : '';
    if (d.online !== true) {
      S.serverOnline = false;
      S.attached = false;
      S.serverLine = text ? { raw: text } : { key: 'main.conn.noConnection' };
      S.bridgeLine = text ? { key: 'main.bridge.retrying' } : { key: 'main.state.offlineLow' };
      setAvailable(false);
      endSession();
    } else if (text) {
      S.serverOnline = true;
      S.attached = false;
      S.serverLine = { raw: text };
      S.bridgeLine = { key: 'main.bridge.ready' };
      setAvailable(false);
      endSession();
    } else {
      S.serverOnline = true;
      S.attached = true;
      S.serverLine = { key: 'main.conn.sessionWithPad' };
      S.bridgeLine = { key: 'main.bridge.inSession' };
      startSession();
      vib.lastProbe = -Infinity;
      probeVibration();
    }
    vib.msg = S.attached ? vib.msg : null;
    paintAll();
  }

  const handlers = {
    onOpen() {
      S.hostUp = true;
      paintAll();
    },
    onClose() {
      S.hostUp = false;
      S.serverOnline = false;
      S.attached = false;
      S.serverLine = { key: 'main.conn.hostNotResponding' };
      S.bridgeLine = { key: 'main.bridge.notResponding' };
      setAvailable(false);
      endSession();
      resetDrawing();
      paintAll();
    },
    onInfo(d) {
      S.info = d;
      $('cc-addr').textContent = d.addr || '—';
      $('info-port').textContent = d.usbipPort !== undefined ? '127.0.0.1:' + d.usbipPort : '—';
    },
    onMeta(d) {
      S.meta = d;
      S.serverOnline = true;
      paintAll();
    },
    onDevices(d) {
      S.devices = Array.isArray(d) ? d : [];
      if (!$('devlist').hidden) buildDevList();
      paintDevice();
    },
    onStatus,
    onPad,
    onHaptic(d) { showLevels(d); },
    onLatency(d) {
      L.data = d;
      L.at = Date.now();
      if (S.screen === 'diag') { paintLatency(); paintReact(); }
    },
    onAction(d) {
      if (typeof d.motor === 'string') setMotor(d.motor, true);
      if (typeof d.mode === 'string') setMode(d.mode, true);
      if (typeof d.pattern === 'string') animatePattern(d.pattern);
      if (d.reset === true) { resetSticks(); paintSticks(S.padPending); }
    },
    onPairing(d) {
      const row = $('pair-row');
      if (d.needed === true) {
        row.hidden = false;
        $('pair-msg').textContent = '';
        $('pair-input').focus();
      } else {
        row.hidden = true;
        loadPeers();
      }
    },
  };

  function paintAll() {
    paintConnState();
    paintChain();
    paintDevice();
    paintSessionTag();
    paintLiveTag();
    paintVib();
    paintReact();
    checkDemo();
  }

  // ---------------------------------------------------------------- settings
  function applyAccent(hex) {
    if (typeof hex !== 'string' || !ACCENT_RE.test(hex)) return false;
    const r = parseInt(hex.slice(0, 2), 16), g = parseInt(hex.slice(2, 4), 16), b = parseInt(hex.slice(4, 6), 16);
    const root = document.documentElement.style;
    root.setProperty('--acc', '#' + hex);
    root.setProperty('--acc-soft', `rgba(${r}, ${g}, ${b}, 0.13)`);
    const lum = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    root.setProperty('--acc-ink', lum > 0.45 ? '#15170c' : '#f4f6f8');
    all('[data-accent]').forEach((el) => el.classList.toggle('sel', el.dataset.accent.toLowerCase() === hex.toLowerCase()));
    if (S.padPending) paintSticks(S.padPending);
    return true;
  }

  function applyConfig(c) {
    if (!c || typeof c !== 'object') return;
    all('[data-cfg-member]').forEach((el) => {
      el.setAttribute('aria-pressed', c[el.dataset.cfgMember] === true ? 'true' : 'false');
    });
    const input = $('server-input');
    if (typeof c.server === 'string' && document.activeElement !== input) input.value = c.server;
    const list = $('server-list');
    list.textContent = '';
    (Array.isArray(c.servers) ? c.servers : []).forEach((s) => {
      const o = document.createElement('option');
      o.value = String(s);
      list.appendChild(o);
    });
    applyAccent(c.accent);
  }

  function loadConfig() {
    T.call('config').then((c) => { applyConfig(c); loadPeers(); }).catch(() => {});
  }

  function loadPeers() {
    T.call('peers').then((r) => {
      const box = $('peers');
      box.textContent = '';
      const peers = r && Array.isArray(r.peers) ? r.peers : [];
      if (!peers.length) {
        const none = document.createElement('span');
        none.className = 'sub';
        none.textContent = t('set.peers.none');
        box.appendChild(none);
        return;
      }
      peers.forEach((p) => {
        const chip = document.createElement('span');
        chip.className = 'chip';
        const label = document.createElement('span');
        label.textContent = p.label ? p.label : p.id;
        const forget = document.createElement('button');
        forget.type = 'button';
        forget.textContent = t('set.peers.forget');
        forget.dataset.peer = p.id;
        forget.addEventListener('click', () => {
          T.call('forgetPeer', { id: p.id }).then(loadPeers, loadPeers);
        });
        chip.append(label, forget);
        box.appendChild(chip);
      });
    }).catch(() => {});
  }

  function sendServer() {
    const v = $('server-input').value.trim();
    if (!v) return;
    T.call('cfg', { key: 'server', value: v }).then((r) => {
      if (r && r.config) applyConfig(r.config);
    }).catch(() => {});
  }

  const pairDigits = (s) => s.replace(/[^0-9]/g, '').slice(0, 6);

  function sendPair() {
    const input = $('pair-input');
    const code = pairDigits(input.value);
    input.value = code;
    const msg = $('pair-msg');
    if (code.length < 6) {
      msg.textContent = t('set.pair.msg.len');
      return;
    }
    msg.textContent = t('set.pair.msg.sending');
    T.call('pair', { code }).then((r) => {
      if (r && r.ok === true) {
        msg.textContent = t('set.pair.msg.sent');
        $('pair-row').hidden = true;
      } else {
        msg.textContent = t('set.pair.msg.invalid');
      }
    }).catch(() => { msg.textContent = t('set.pair.msg.error'); });
  }

  // ---------------------------------------------------------------- report sheet
  let copyTimer = 0;
  function openReport() {
    const sheet = $('sheet');
    const pre = $('sheet-text');
    pre.textContent = '…';
    $('sheet-copy').textContent = t('ui.copy');
    sheet.hidden = false;
    T.call('diag').then((text) => { pre.textContent = String(text); })
      .catch(() => { pre.textContent = t('main.conn.hostNotResponding') + '.'; });
  }

  function copyReport() {
    const btn = $('sheet-copy');
    const text = $('sheet-text').textContent;
    const refused = () => {
      btn.textContent = t('ui.copyManual');
      const range = document.createRange();
      range.selectNodeContents($('sheet-text'));
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    };
    let p;
    try { p = navigator.clipboard.writeText(text); } catch (e) { refused(); return; }
    p.then(() => {
      btn.textContent = t('ui.copied');
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => { btn.textContent = t('ui.copy'); }, 1500);
    }, refused);
  }

  function closeOverlays() {
    $('sheet').hidden = true;
    $('devlist').hidden = true;
    $('langsheet').hidden = true;
  }

  // ---------------------------------------------------------------- language
  function paintLangButton() {
    $('lang-open').textContent = I.getLang() === 'es' ? t('lang.es') : t('lang.en');
    all('[data-lang]').forEach((el) => el.classList.toggle('sel', el.dataset.lang === I.getLang()));
  }

  function sendLanguage() {
    const code = I.getLang();
    T.call('cfg', { key: 'language', value: code }).catch(() => {});
    post('lang:' + code);
  }

  window.addEventListener('langchange', () => {
    buildTiles();
    paintLangButton();
    paintAll();
    paintPadCards();
    paintDiag(true);
    loadPeers();
    if (!$('pair-row').hidden) $('pair-msg').textContent = '';
    sendLanguage();
  });

  // ---------------------------------------------------------------- wiring
  function wire() {
    all('[data-nav]').forEach((el) => el.addEventListener('click', () => showScreen(el.dataset.nav)));
    all('[data-win]').forEach((el) => el.addEventListener('click', () => post(el.dataset.win)));
    $('titlebar').addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      if (e.target.closest('button, input, #devlist')) return;
      post('drag');
    });
    $('devsel-btn').addEventListener('click', toggleDevList);
    $('dev-rename').addEventListener('click', startRename);
    $('dev-name-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); endRename(true); } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); endRename(false); }
    });
    $('dev-name-input').addEventListener('blur', () => endRename(false));

    all('[data-motor]').forEach((el) => el.addEventListener('click', () => setMotor(el.dataset.motor, false)));
    all('[data-mode]').forEach((el) => el.addEventListener('click', () => setMode(el.dataset.mode, false)));
    all('[data-pattern]').forEach((el) => el.addEventListener('click', () => playPattern(el.dataset.pattern)));
    $('sticks-reset').addEventListener('click', () => { resetSticks(); paintSticks(S.padPending); });

    all('[data-tool]').forEach((el) => el.addEventListener('click', () => {
      all('[data-tool]').forEach((b) => b.classList.toggle('sel', b === el));
      all('[data-pane]').forEach((p) => { p.hidden = p.dataset.pane !== el.dataset.tool; });
    }));
    $('react-start').addEventListener('click', reactStart);
    $('curve-reset').addEventListener('click', () => { M.curve = { lt: freshCurve(), rt: freshCurve() }; paintCurve(); });

    all('[data-cfg-key]').forEach((el) => el.addEventListener('click', () => {
      const on = el.getAttribute('aria-pressed') !== 'true';
      el.setAttribute('aria-pressed', on ? 'true' : 'false');
      T.call('cfg', { key: el.dataset.cfgKey, value: on ? '1' : '0' }).catch(() => {});
    }));
    $('server-go').addEventListener('click', sendServer);
    $('server-input').addEventListener('keydown', (e) => { if (e.key === 'Enter') sendServer(); });
    all('[data-accent]').forEach((el) => el.addEventListener('click', () => {
      applyAccent(el.dataset.accent);
      T.call('cfg', { key: 'accent', value: el.dataset.accent }).catch(() => {});
    }));
    const pin = $('pair-input');
    pin.addEventListener('input', () => {
      const v = pairDigits(pin.value);
      if (v !== pin.value) pin.value = v;
    });
    pin.addEventListener('keydown', (e) => { if (e.key === 'Enter') sendPair(); });
    $('pair-go').addEventListener('click', sendPair);

    $('lang-open').addEventListener('click', () => { paintLangButton(); $('langsheet').hidden = false; });
    all('[data-lang]').forEach((el) => el.addEventListener('click', () => {
      $('langsheet').hidden = true;
      if (el.dataset.lang !== I.getLang()) I.setLang(el.dataset.lang);
    }));
    $('report-open').addEventListener('click', openReport);
    $('sheet-close').addEventListener('click', () => { $('sheet').hidden = true; });
    $('sheet-copy').addEventListener('click', copyReport);

    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && !e.altKey && (e.key === '1' || e.key === '2' || e.key === '3')) {
        e.preventDefault();
        showScreen(SCREENS[Number(e.key) - 1]);
      } else if (e.key === 'Escape') {
        closeOverlays();
      }
    });
    document.addEventListener('mousedown', (e) => {
      if (!e.target.closest('.devsel')) $('devlist').hidden = true;
    });
    window.addEventListener('resize', scale);
  }

  // Hooks the window calls by script evaluation.
  window.zpNav = (name) => showScreen(name);
  window.zpCfg = () => loadConfig();

  // ---------------------------------------------------------------- start
  I.applyI18n();
  wire();
  initDrawing();
  buildTiles();
  $('brand-version').textContent = $('info-version').textContent;
  scale();
  showScreen('inicio');
  resetMeasurements();
  paintAll();
  paintPadCards();
  paintLangButton();
  resetDrawing();
  loadConfig();
  T.connect(handlers);
  checkDemo();
  sendLanguage();

  setInterval(() => {
    diagTick++;
    paintSessionTag();
    paintChain();
    paintLiveTag();
    probeVibration();
    rumbleGuard();
    paintVib();
    paintDiag(false);
  }, 1000);
})();
