// Translation: picks the language, looks texts up in the bundle and fills marked elements.
(function () {
  'use strict';
  var STORE_KEY = 'tarvellon_lang';
  var SUPPORTED = ['es', 'en'];
  var messages = window.__I18N_MESSAGES || { es: {}, en: {} };

  function stored() {
    try { return window.localStorage.getItem(STORE_KEY); } catch (e) { return null; }
  }

  function initialLang() {
    var s = stored();
    if (s === 'es' || s === 'en') return s;
    var nav = String((window.navigator && window.navigator.language) || '').toLowerCase();
    for (var i = 0; i < SUPPORTED.length; i++) {
      if (nav.indexOf(SUPPORTED[i]) === 0) return SUPPORTED[i];
    }
    return 'en';
  }

  var current = initialLang();

  // Text of a key in the current language, else the Spanish text, else the key itself.
  function t(key) {
    var cur = messages[current] || {};
    if (Object.prototype.hasOwnProperty.call(cur, key)) return cur[key];
    var es = messages.es || {};
    if (Object.prototype.hasOwnProperty.call(es, key)) return es[key];
    return key;
  }

  function applyI18n(root) {
    var scope = root || document;
    var i, els;
    els = scope.querySelectorAll('[data-i18n]');
    for (i = 0; i < els.length; i++) els[i].textContent = t(els[i].getAttribute('data-i18n'));
    els = scope.querySelectorAll('[data-i18n-html]');
    for (i = 0; i < els.length; i++) els[i].innerHTML = t(els[i].getAttribute('data-i18n-html'));
    els = scope.querySelectorAll('[data-i18n-title]');
    for (i = 0; i < els.length; i++) els[i].setAttribute('title', t(els[i].getAttribute('data-i18n-title')));
    els = scope.querySelectorAll('[data-i18n-ph]');
    for (i = 0; i < els.length; i++) els[i].setAttribute('placeholder', t(els[i].getAttribute('data-i18n-ph')));
    if (!root) document.documentElement.setAttribute('lang', current);
  }

  function setLang(code) {
    if (SUPPORTED.indexOf(code) < 0) return false;
    current = code;
    try { window.localStorage.setItem(STORE_KEY, code); } catch (e) { /* storage refused: keep it for this load */ }
    applyI18n();
    window.dispatchEvent(new Event('langchange'));
    return true;
  }

  function getLang() { return current; }

  window.I18N = { t: t, applyI18n: applyI18n, setLang: setLang, getLang: getLang };
  window.t = t;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { applyI18n(); });
  } else {
    applyI18n();
  }
})();
