// The diagnostics screen ("diag"): trigger curve, reaction test, latency and report
// distribution cards.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
