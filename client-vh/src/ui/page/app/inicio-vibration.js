// The controller screen's vibration card: motor and mode choice, patterns, trigger-driven
// rumble and the levels the phone reports.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
