// Transport between the page and the program: JSON calls, the event stream and beacons.
// Published as document.zpTransport (not a global: the window may own names we cannot shadow).
(function () {
  'use strict';
  var BASE = 'http://127.0.0.1:__UIPORT__';
  var EVENTS = ['info', 'meta', 'status', 'pad', 'haptic', 'devices', 'latency', 'action', 'trace', 'pairing'];
  var CALLS = {
    haptics: '/haptics',
    vibrate: '/vibrate',
    rumble: '/rumble',
    note: '/note',
    select: '/select',
    uistate: '/uistate',
    config: '/config',
    cfg: '/config/set',
    diag: '/__diag',
    pair: '/__pair',
    peers: '/__peers',
    forgetPeer: '/__peers/forget',
  };
  var RECONNECT_MS = 2000;

  function handlerName(ev) {
    return 'on' + ev.charAt(0).toUpperCase() + ev.slice(1);
  }

  function unknownCall(name) {
    return Promise.reject(new Error('llamada desconocida: ' + name));
  }

  function deliver(handlers, ev, data) {
    var fn = handlers[handlerName(ev)];
    if (typeof fn === 'function') fn(data);
  }

  function httpTransport() {
    function connect(handlers) {
      var es = null;
      function open() {
        es = new EventSource(BASE + '/stream');
        EVENTS.forEach(function (ev) {
          es.addEventListener(ev, function (msg) {
            var data;
            try { data = JSON.parse(msg.data); } catch (e) { return; }
            deliver(handlers, ev, data);
          });
        });
        es.onopen = function () {
          if (typeof handlers.onOpen === 'function') handlers.onOpen();
        };
        es.onerror = function () {
          // EventSource would retry by itself with its own timing; the page wants a fixed 2 s.
          es.close();
          if (typeof handlers.onClose === 'function') handlers.onClose();
          setTimeout(open, RECONNECT_MS);
        };
      }
      open();
    }

    function call(name, params) {
      if (!Object.prototype.hasOwnProperty.call(CALLS, name)) return unknownCall(name);
      var p = params || {};
      var query = Object.keys(p).map(function (k) {
        return k + '=' + encodeURIComponent(p[k]);
      }).join('&');
      var url = BASE + CALLS[name] + (query ? '?' + query : '');
      return fetch(url, { cache: 'no-store' }).then(function (res) {
        return name === 'diag' ? res.text() : res.json();
      });
    }

    function beacon(path) {
      try {
        var img = new Image();
        img.onerror = function () {};
        img.src = BASE + path + '&' + Date.now();
      } catch (e) { /* a lost beacon changes nothing */ }
    }

    return { kind: 'http', BASE: BASE, EVENTS: EVENTS, CALLS: CALLS, connect: connect, call: call, beacon: beacon };
  }

  // Used when the page runs inside the phone app, which offers zpHost instead of HTTP.
  function phoneTransport(host) {
    function connect(handlers) {
      window.addEventListener('message', function (e) {
        var port = e.ports && e.ports[0];
        if (!port) return;
        port.onmessage = function (m) {
          var msg = m.data || {};
          if (EVENTS.indexOf(msg.ev) < 0) return;
          var data = msg.data;
          if (typeof data === 'string') {
            try { data = JSON.parse(data); } catch (err) { return; }
          }
          deliver(handlers, msg.ev, data);
        };
        if (typeof handlers.onOpen === 'function') handlers.onOpen();
      });
    }

    function call(name, params) {
      if (!Object.prototype.hasOwnProperty.call(CALLS, name)) return unknownCall(name);
      var reply;
      try {
        reply = JSON.parse(host.call(JSON.stringify({ name: name, params: params || {} })));
      } catch (e) {
        reply = { ok: false, error: 'respuesta no válida' };
      }
      if (name === 'diag') {
        if (reply && reply.ok === true && typeof reply.text === 'string') return Promise.resolve(reply.text);
        return Promise.reject(new Error((reply && reply.error) || 'respuesta no válida'));
      }
      return Promise.resolve(reply);
    }

    function beacon() { /* the phone app has no beacon counters */ }

    return { kind: 'phone', BASE: BASE, EVENTS: EVENTS, CALLS: CALLS, connect: connect, call: call, beacon: beacon };
  }

  // zpHost may be a lexical global of the phone app, not a window property.
  var host = (typeof zpHost !== 'undefined') ? zpHost : undefined; // eslint-disable-line no-undef
  document.zpTransport = (host && typeof host.call === 'function') ? phoneTransport(host) : httpTransport();
})();
