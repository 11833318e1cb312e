// The page script's shared ground: transport and text helpers, the page state, scaling and
// screen switching, the measurements that both the controller and the diagnostics screens read,
// and the session they follow.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
