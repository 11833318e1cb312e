// What the program sends: pad reports and the other events, and the repaint they lead to.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
