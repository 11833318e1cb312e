// The controller screen ("inicio") and the title bar: the controller drawing and its demo, the
// connection state, the chain and tags, the device selector and panel, the buttons and axes
// card and the sticks card.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
