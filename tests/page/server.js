// A stand-in for the program's interface server: serves the assembled page, fakes the event
// stream and records every call the page makes, so the page can be tested on its own.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');
const { buildIndexPage, appJs, pageFiles } = require('../../client-vh/src/ui/page/tools/assemble.js');

const DEFAULT_CONFIG = {
  server: '192.168.1.40:7000',
  servers: ['192.168.1.40:7000', '10.0.0.7:7000'],
  startWithWindows: false,
  startHidden: false,
  closeToTray: true,
  autoAttach: true,
  notifications: false,
  language: 'es',
  accent: 'D7E344',
  encryption: true,
};

const CFG_MEMBER = {
  start_with_windows: 'startWithWindows',
  start_hidden: 'startHidden',
  close_to_tray: 'closeToTray',
  auto_attach: 'autoAttach',
  notifications: 'notifications',
  encryption: 'encryption',
};

function defaultRoutes(state) {
  return {
    '/config': () => state.config,
    '/config/set': (q) => {
      const key = q.key || '', value = q.value || '';
      if (CFG_MEMBER[key]) state.config[CFG_MEMBER[key]] = value === '1';
      else if (key === 'server' || key === 'accent' || key === 'language') {
        if (!value) return { ok: key === 'server', config: state.config };
        state.config[key] = value;
      } else return { ok: false, config: state.config };
      return { ok: true, config: state.config };
    },
    '/haptics': () => ({ available: true, via: 'puente' }),
    '/vibrate': () => ({ ok: true, via: 'puente', info: 'ok' }),
    '/rumble': () => ({ ok: true }),
    '/note': () => ({ ok: true }),
    '/select': () => ({ ok: true }),
    '/uistate': () => ({ ok: true }),
    '/__pair': (q) => (/^[0-9]{6}$/.test(q.code || '') ? { ok: true } : { ok: false, error: '6 dígitos' }),
    '/__peers': () => ({ peers: [] }),
    '/__peers/forget': () => ({ ok: true }),
    '/__diag': () => ({ text: 'init=0 page=1 appjs_pedido=0 clientes_stream=1\n--- eventos ---\n--- puente ---\n\n' }),
  };
}

async function startServer(opts) {
  const assetsDir = opts.assetsDir;
  const files = pageFiles(assetsDir);
  const background = fs.readFileSync(path.join(assetsDir, 'background.jpg'));
  const state = { config: JSON.parse(JSON.stringify(DEFAULT_CONFIG)) };
  const routes = defaultRoutes(state);
  const calls = [];
  const streams = new Set();
  let streamWaiters = [];
  let port = 0;

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const query = {};
    url.searchParams.forEach((v, k) => { if (!(k in query)) query[k] = v; });
    const target = req.url;
    const p = url.pathname;

    if (p === '/stream') {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream',
        'Cache-Control': 'no-cache',
        'Access-Control-Allow-Origin': '*',
      });
      res.flushHeaders();
      streams.add(res);
      req.on('close', () => streams.delete(res));
      const w = streamWaiters;
      streamWaiters = [];
      w.forEach((fn) => fn());
      calls.push({ path: p, query, target, at: Date.now() });
      return;
    }
    calls.push({ path: p, query, target, at: Date.now() });

    if (p === '/__jsok' || p === '/__err') {
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
      res.end();
      return;
    }
    if (target === '/__bg') {
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': background.length, 'Cache-Control': 'max-age=86400' });
      res.end(background);
      return;
    }
    if (target === '/app.js') {
      res.writeHead(200, { 'Content-Type': 'application/javascript; charset=utf-8' });
      res.end(appJs(port, files));
      return;
    }
    const route = routes[p];
    if (route) {
      let out;
      try {
        out = await route(query, req);
      } catch (e) {
        out = { drop: true };
      }
      if (out && out.drop) {
        req.socket.destroy();
        return;
      }
      if (p === '/__diag' && out && typeof out.text === 'string') {
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Access-Control-Allow-Origin': '*' });
        res.end(out.text);
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*', Connection: 'close' });
      res.end(JSON.stringify(out));
      return;
    }
    const doc = buildIndexPage(port, files);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(doc);
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;

  return {
    port,
    url: `http://127.0.0.1:${port}/`,
    calls,
    state,
    routes,
    callsTo(p) { return calls.filter((c) => c.path === p); },
    clearCalls() { calls.length = 0; },
    streamCount() { return streams.size; },
    waitForStream(timeoutMs = 30000) {
      if (streams.size) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no event-stream client')), timeoutMs);
        streamWaiters.push(() => { clearTimeout(timer); resolve(); });
      });
    },
    push(event, data) {
      const text = typeof data === 'string' ? data : JSON.stringify(data);
      for (const s of streams) s.write(`event: ${event}\ndata: ${text}\n\n`);
    },
    dropStreams() {
      for (const s of streams) s.socket ? s.socket.destroy() : s.destroy();
      streams.clear();
    },
    close() {
      for (const s of streams) s.destroy();
      return new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
    },
  };
}

module.exports = { startServer, DEFAULT_CONFIG };
