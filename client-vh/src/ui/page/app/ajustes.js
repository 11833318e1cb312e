// The settings screen ("ajustes"): configuration, accent, server, pairing and known phones,
// the report sheet and the language.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
