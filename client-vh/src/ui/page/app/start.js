// Wiring of the page's controls, the hooks the window calls, and the start-up sequence; runs
// last, once every module's names exist.
// Assembled with the other page modules inside one function (tools/assemble.js): the modules
// share one scope and declare no global.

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
